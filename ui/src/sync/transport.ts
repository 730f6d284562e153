// The sync's requests through the account client: its ID token, the account
// server's address, its time-out fetch and `authedFetch`.
import { authedFetch, fetchWithTimeout, getIdToken } from "../account/client";
import { getServiceConfig } from "../account/config";
import { createSyncClient, type SyncClient, type SyncTransport } from "./client";

export const accountSyncTransport: SyncTransport = {
  getIdToken,
  baseUrl: async () => (await getServiceConfig()).backendUrl,
  fetchWithTimeout,
  authedFetch,
};

/** The client operations as the running application uses them. */
export function accountSyncClient(): SyncClient {
  return createSyncClient(accountSyncTransport);
}

// The operations by name, for callers that want them one by one.
export const {
  syncMeetingsOutcome,
  syncMeetings,
  syncFolders,
  syncDictionary,
  fetchSyncDictionary,
  fetchSyncMeetingsPage,
  fetchSyncFolders,
  deleteSyncMeeting,
} = accountSyncClient();
