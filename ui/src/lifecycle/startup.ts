// Start-up decisions that need no screen: onboarding or what's new from the
// settings and the stored keys, the audio retention clean-up, saving the name
// given at onboarding, and the update question.
import { entriesSince, WHATS_NEW_ENTRIES, WHATS_NEW_VERSION, type WhatsNewEntry } from "../components/whatsNew";
import type { AppSettings } from "../api/lifecycle";
import type { Backend } from "./controller";
import { splitOwnNames } from "./rules";
import { readKey, writeKey } from "../components/storage";

export const ONBOARDED_KEY = "quellon_onboarded";
export const SEEN_VERSION_KEY = "quellon_seen_version";

export interface KeyStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

export const localKeys: KeyStore = {
  get: (key) => {
    try {
      return readKey(key);
    } catch {
      return null;
    }
  },
  set: writeKey,
};

export interface StartDialogs {
  ownNames: string[];
  onboarding: boolean;
  whatsNew: WhatsNewEntry[];
}

export function dialogsAtStart(settings: AppSettings, keys: KeyStore): StartDialogs {
  const text = typeof settings.default_participants === "string" ? settings.default_participants : "";
  const ownNames = splitOwnNames(text);
  if (text === "" && keys.get(ONBOARDED_KEY) !== "1") return { ownNames, onboarding: true, whatsNew: [] };
  const seen = keys.get(SEEN_VERSION_KEY);
  const entries = seen === null ? [...WHATS_NEW_ENTRIES] : entriesSince(WHATS_NEW_ENTRIES, seen);
  const show = seen !== WHATS_NEW_VERSION && entries.length > 0;
  return { ownNames, onboarding: false, whatsNew: show ? entries : [] };
}

export async function cleanupAtStart(settings: AppSettings, backend: Backend): Promise<void> {
  const days = Number(settings.audio_retention_days ?? 0);
  if (!(days > 0)) return;
  try {
    const r = await backend.cleanupOldAudio(Math.floor(days));
    if (r && r.deleted_count > 0) console.log(`auto-cleanup: deleted ${r.deleted_count} files, freed ${r.freed_bytes} bytes`);
  } catch (err) {
    console.error("cleanup_old_audio failed:", err);
  }
}

/**
 * Onboarding closed. With a name, it is saved into a freshly read copy of the
 * settings (so values changed since the start are not written back stale).
 */
export async function completeOnboarding(name: string, backend: Backend, keys: KeyStore): Promise<string[] | null> {
  const trimmed = name.trim();
  let own: string[] | null = null;
  if (trimmed !== "") {
    own = [trimmed];
    try {
      const fresh = await backend.loadSettings();
      await backend.saveSettings({
        slack_webhook_url: fresh.slack_webhook_url ?? "",
        default_participants: trimmed,
        audio_source: fresh.audio_source ?? "system",
        audio_retention_days: fresh.audio_retention_days ?? 0,
      });
    } catch (err) {
      console.error("onboarding save failed", err);
    }
  }
  keys.set(ONBOARDED_KEY, "1");
  keys.set(SEEN_VERSION_KEY, WHATS_NEW_VERSION);
  return own;
}

export const UPDATE_FAILED_TEXT =
  "アップデートに失敗しました。\n通信環境をご確認のうえ、もう一度お試しください。\n\n解決しない場合は、ダウンロードページから最新版を入手してください。";

/** Where a failed update sends the user for the installer by hand. */
export const DOWNLOAD_PAGE_URL = "https://quellon.app/download";
