// The main window's root. It reads what the rest of the application builds on
// when it starts; the frame and its views arrive with their own work.
import { useEffect, useState } from "react";
import { invoke } from "../shell";

export type AppSettings = Record<string, unknown>;

export function MeetingController() {
  const [, setSettings] = useState<AppSettings | null>(null);
  const [, setDataDir] = useState("");

  useEffect(() => {
    let live = true;
    invoke<AppSettings>("load_settings").then(
      (settings) => live && setSettings(settings),
      (err) => console.error("load_settings failed:", err),
    );
    // The data folder identifies this installation's data in server sync.
    invoke<string>("get_data_dir").then(
      (dir) => live && setDataDir(dir),
      () => live && setDataDir(""),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main data-view="main">
      <h1>Quellon</h1>
    </main>
  );
}
