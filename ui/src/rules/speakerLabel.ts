// A speaker label as transcription hands it out: "SPEAKER_" followed by ASCII
// digits and nothing else, until the user names the speaker. The backend's
// rule is the same; the tests of both read their cases from one shared file.
// The text is taken as given: callers whose rule trims a name trim it first.
const LABEL = /^SPEAKER_(\d+)$/;

export function isSpeakerLabel(text: string): boolean {
  return LABEL.test(text);
}

/** The number of a speaker label; null for anything else. */
export function speakerLabelNumber(text: string): number | null {
  const m = LABEL.exec(text);
  return m ? Number(m[1]) : null;
}
