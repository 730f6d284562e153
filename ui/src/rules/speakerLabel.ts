// A speaker label as transcription hands it out: "SPEAKER_" followed by ASCII
// digits and nothing else, until the user names the speaker. White space
// around it does not make it a name. The backend's rule is the same, and the
// tests of both ask their cases, untrimmed, from one shared file.
const LABEL = /^SPEAKER_([0-9]+)$/;

// The backend trims the characters with Unicode's White_Space property, which
// is not quite what String.prototype.trim takes away (it keeps U+0085 and
// removes U+FEFF): the label rule and every rule on speaker names trim the
// backend's way, so both sides agree on every text.
const OUTER_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** `text` without the white space at either end, as the backend trims it. */
export function trimWhiteSpace(text: string): string {
  return text.replace(OUTER_WHITE_SPACE, "");
}

export function isSpeakerLabel(text: string): boolean {
  return speakerLabelNumber(text) !== null;
}

/** The number of a speaker label; null for anything else. */
export function speakerLabelNumber(text: string): number | null {
  const m = LABEL.exec(trimWhiteSpace(text));
  return m ? Number(m[1]) : null;
}
