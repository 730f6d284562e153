// A speaker label as transcription hands it out: "SPEAKER_" followed by ASCII
// digits and nothing else, until the user names the speaker. White space
// around it does not make it a name. The backend's rule is the same, and the
// tests of both ask their cases, untrimmed, from one shared file.
const LABEL = /^SPEAKER_([0-9]+)$/;

// The backend trims the characters with Unicode's White_Space property, which
// is not quite what String.prototype.trim takes away (it keeps U+0085 and
// removes U+FEFF): the label rule trims the backend's way, so both sides
// agree on every text.
const OUTER_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

export function isSpeakerLabel(text: string): boolean {
  return speakerLabelNumber(text) !== null;
}

/** The number of a speaker label; null for anything else. */
export function speakerLabelNumber(text: string): number | null {
  const m = LABEL.exec(text.replace(OUTER_WHITE_SPACE, ""));
  return m ? Number(m[1]) : null;
}
