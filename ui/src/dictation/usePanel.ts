// The state behind every screen that shows dictation controls: the settings
// and status read from the backend once the server offers dictation, the
// accessibility and microphone looks that run while dictation is switched on,
// and the operations the rows and the setup steps call.
import { useCallback, useEffect, useRef, useState } from "react";
import { fetchServerFlag } from "../account/client";
import { useSignedInUser } from "../account/watchSignedInUser";
import { messageOf } from "../shell/transport";
import { refreshDictationActivation } from "../account/dictationActivation";
import {
  dictationAccessibilityGranted,
  dictationGetSettings,
  dictationOpenKeyboardSettings,
  dictationRequestAccessibility,
  dictationSetEnabled,
  dictationSetHotkey,
  dictationSetSound,
  dictationStatus,
  micPermissionStatus,
  openMicSettings,
  requestMicPermission,
  type Accessibility,
  type DictationSettings,
  type DictationStatus,
} from "../api/dictation";
import { DEFAULT_DICTATION_SETTINGS, micAfterRequest, micPollEnds, readSettings, shownAccessibility } from "./rules";

export const ACCESSIBILITY_POLL_MS = 2_000;
export const ACCESSIBILITY_POLL_LIMIT_MS = 600_000;
export const MIC_POLL_MS = 3_000;

export interface DictationPanel {
  ready: boolean;
  signedIn: boolean;
  settings: DictationSettings;
  status: DictationStatus | null;
  accessibility: Accessibility;
  /** The microphone permission, null until read. */
  mic: string | null;
  askingAccessibility: boolean;
  /** Why the last settings button could not do its work (shown on the page), null otherwise. */
  failure: string | null;
  toggle: () => Promise<void>;
  pickHotkey: (hotkey: string) => Promise<void>;
  toggleSound: () => Promise<void>;
  askAccessibility: () => Promise<void>;
  allowMic: () => Promise<void>;
  openKeyboardSettings: () => void;
  openMicSettings: () => void;
}

const logFailure = (what: string) => (err: unknown) => console.error(`${what}:`, err);

export function useDictationPanel(): DictationPanel {
  const { user } = useSignedInUser();
  const uid = user?.uid ?? null;
  const [ready, setReady] = useState(false);
  const [settings, setSettings] = useState<DictationSettings>(DEFAULT_DICTATION_SETTINGS);
  const [status, setStatus] = useState<DictationStatus | null>(null);
  const [mic, setMic] = useState<string | null>(null);
  const [askingAccessibility, setAsking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const live = useRef(true);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const signedInRef = useRef(uid !== null);
  signedInRef.current = uid !== null;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const readStatus = useCallback(async () => {
    try {
      const next = await dictationStatus();
      if (live.current) setStatus(next);
    } catch (err) {
      console.error("dictation_status failed:", err);
    }
  }, []);

  // 1. On mount and whenever the signed-in user changes.
  useEffect(() => {
    let current = true;
    void (async () => {
      const offered = await fetchServerFlag("dictation").catch(() => false);
      if (!current) return;
      if (!offered) {
        setReady(false);
        return;
      }
      let stored: DictationSettings;
      try {
        stored = readSettings(await dictationGetSettings());
      } catch (err) {
        console.error("dictation_get_settings failed:", err);
        return;
      }
      if (!current) return;
      setSettings(stored);
      setReady(true);
      await refreshDictationActivation();
      if (current) await readStatus();
    })();
    return () => {
      current = false;
    };
  }, [uid, readStatus]);

  // 2. The status again whenever the window gets the focus.
  useEffect(() => {
    if (!ready) return;
    const onFocus = () => void readStatus();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [ready, readStatus]);

  // 3. While switched on and waiting for accessibility: ask every 2 s, for 10 minutes at most.
  const accessibility = shownAccessibility(status);
  const waitForAccessibility = ready && settings.enabled && accessibility === "needed";
  useEffect(() => {
    if (!waitForAccessibility) return;
    let current = true;
    let waited = 0;
    const timer = setInterval(() => {
      waited += ACCESSIBILITY_POLL_MS;
      if (waited > ACCESSIBILITY_POLL_LIMIT_MS) {
        clearInterval(timer);
        return;
      }
      void dictationAccessibilityGranted().then(
        (granted) => {
          if (!current || granted !== true) return;
          clearInterval(timer);
          void readStatus();
        },
        () => undefined,
      );
    }, ACCESSIBILITY_POLL_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [waitForAccessibility, readStatus]);

  // 4. While switched on: the microphone once, then every 3 s until it is granted or cannot be told.
  const micWatched = ready && settings.enabled;
  useEffect(() => {
    if (!micWatched) return;
    let current = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const look = async () => {
      const answer = await micPermissionStatus().catch(() => "unknown");
      if (!current) return;
      setMic(answer);
      if (!micPollEnds(answer)) timer = setTimeout(() => void look(), MIC_POLL_MS);
    };
    void look();
    return () => {
      current = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [micWatched]);

  // 5. Operations.
  const askAccessibility = useCallback(async () => {
    setAsking(true);
    try {
      await dictationRequestAccessibility();
    } catch (err) {
      console.error("dictation_request_accessibility failed:", err);
    } finally {
      if (live.current) setAsking(false);
    }
    await readStatus();
  }, [readStatus]);

  const toggle = useCallback(async () => {
    const enabled = !settingsRef.current.enabled;
    setSettings((s) => ({ ...s, enabled }));
    try {
      await dictationSetEnabled(enabled);
    } catch (err) {
      if (live.current) setSettings((s) => ({ ...s, enabled: !enabled }));
      console.error("dictation_set_enabled failed:", err);
      return;
    }
    await refreshDictationActivation();
    if (enabled && signedInRef.current) await askAccessibility();
    else await readStatus();
  }, [askAccessibility, readStatus]);

  const pickHotkey = useCallback(
    async (hotkey: string) => {
      const before = settingsRef.current.hotkey;
      setSettings((s) => ({ ...s, hotkey }));
      try {
        await dictationSetHotkey(hotkey);
      } catch (err) {
        if (live.current) setSettings((s) => ({ ...s, hotkey: before }));
        console.error("dictation_set_hotkey failed:", err);
      }
      await readStatus();
    },
    [readStatus],
  );

  const toggleSound = useCallback(async () => {
    const sound = !settingsRef.current.sound;
    setSettings((s) => ({ ...s, sound }));
    try {
      await dictationSetSound(sound);
    } catch (err) {
      if (live.current) setSettings((s) => ({ ...s, sound: !sound }));
      console.error("dictation_set_sound failed:", err);
    }
  }, []);

  const allowMic = useCallback(async () => {
    const next = micAfterRequest(await requestMicPermission().then((r) => r?.result ?? null, () => null));
    if (next === null) {
      const answer = await micPermissionStatus().catch(() => "unknown");
      if (live.current) setMic(answer);
      return;
    }
    if (live.current) setMic(next);
  }, []);

  // A settings button that cannot open the settings here (a browser tab with
  // no desktop behind it, say) says so on the page instead of doing nothing.
  const settingsButton = (open: () => Promise<unknown>, what: string) => {
    setFailure(null);
    void open().catch((err: unknown) => {
      logFailure(what)(err);
      if (live.current) setFailure(messageOf(err));
    });
  };

  return {
    ready,
    signedIn: uid !== null,
    settings,
    status,
    accessibility,
    mic,
    askingAccessibility,
    toggle,
    pickHotkey,
    toggleSound,
    askAccessibility,
    allowMic,
    failure,
    openKeyboardSettings: () => settingsButton(dictationOpenKeyboardSettings, "dictation_open_keyboard_settings failed"),
    openMicSettings: () => settingsButton(openMicSettings, "open_mic_settings failed"),
  };
}
