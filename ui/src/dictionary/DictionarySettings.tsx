// The dictionary's place in the settings screen: its growth panel and its
// editor with the scan of past transcripts.
export function DictionaryGrowthPanel() {
  return null;
}

export function DictionaryEditor() {
  return null;
}
