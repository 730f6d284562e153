// Account sign-in and the account server client.
export * from "./client";
export { getServiceConfig, type ServiceConfig, type SigninSettings } from "./config";
export { normalizeSignInLink } from "./link";
export { AccountSection } from "./AccountSection";
export { SignInInvite, SIGNIN_INVITE_SEEN_KEY, signInInviteSeen } from "./SignInInvite";
export { SignInView, PENDING_AUTH_EMAIL_KEY, type SignInPhase, type SignInViewProps } from "./SignInView";
export { SignOutControl, signOutOfAccount } from "./SignOutControl";
export {
  useAccountController,
  useSignInInvite,
  inviteOffered,
  reportDictationActive,
  runEvery,
  type AccountState,
} from "./controller";
export { watchSignedInUser, useSignedInUser, type SignedInState, type SignedInUser } from "./watchSignedInUser";
