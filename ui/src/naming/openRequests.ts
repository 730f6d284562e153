// Asking the speaker chips of a meeting to open one speaker's popover from
// elsewhere on the page (the finishing card): the request carries a fresh
// nonce so asking twice for the same speaker opens it twice.

export interface OpenRequest {
  id: string;
  nonce: number;
}

type Listener = (request: OpenRequest) => void;

const listeners = new Map<string, Set<Listener>>();
let nonce = 0;

export function requestNaming(meetingId: string, participantId: string): void {
  nonce += 1;
  const request = { id: participantId, nonce };
  for (const listener of listeners.get(meetingId) ?? []) listener(request);
}

export function onNamingRequest(meetingId: string, listener: Listener): () => void {
  let set = listeners.get(meetingId);
  if (!set) listeners.set(meetingId, (set = new Set()));
  set.add(listener);
  return () => {
    set.delete(listener);
    if (set.size === 0) listeners.delete(meetingId);
  };
}
