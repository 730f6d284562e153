// Names of the shell's own commands (dialogs, opener, updater, application
// information, process, window and event operations). They are called like the
// program's commands but are answered by the shell, and each window may use
// only those its label is granted (see permissions.ts).
export const shellCommands = {
  appVersion: "plugin:app|version",
  dialogAsk: "plugin:dialog|ask",
  dialogConfirm: "plugin:dialog|confirm",
  dialogMessage: "plugin:dialog|message",
  dialogOpen: "plugin:dialog|open",
  dialogSave: "plugin:dialog|save",
  eventEmit: "plugin:event|emit",
  eventEmitTo: "plugin:event|emit_to",
  openerOpenUrl: "plugin:opener|open_url",
  openerRevealItem: "plugin:opener|reveal_item_in_dir",
  processRestart: "plugin:process|restart",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",
  windowHide: "plugin:window|hide",
  windowClose: "plugin:window|close",
} as const;

export function isShellCommand(cmd: string): boolean {
  return cmd.startsWith("plugin:");
}

/** Backend event through which the shell reports files dragged onto a window. */
export const fileDropEvent = "file-drop";
