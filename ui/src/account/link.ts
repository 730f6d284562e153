// A sign-in link may arrive wrapped in our own deep link
// (quellon://auth?link=…), also more than once; the sign-in service wants the
// link inside.

/** The link inside any number of quellon://auth wrappers, trimmed. */
export function normalizeSignInLink(text: string): string {
  let link = text.trim();
  // Each round takes one wrapper off; a link nests only so deep.
  for (let depth = 0; depth < 8; depth += 1) {
    let url: URL;
    try {
      url = new URL(link);
    } catch {
      return link;
    }
    if (url.protocol !== "quellon:" || url.host !== "auth") return link;
    const inner = url.searchParams.get("link");
    if (inner === null) return link;
    link = inner.trim();
  }
  return link;
}
