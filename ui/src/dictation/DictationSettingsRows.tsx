// The voice dictation rows of the settings screen's application section.
export function DictationSettingsRows() {
  return null;
}
