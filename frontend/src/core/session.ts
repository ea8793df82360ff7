// The signed-in session as the auth commands answer it; held in memory only.
export interface Session {
  user: { id: string; login: string; displayName: string };
  token: string;
  rememberMe: boolean;
}

/** The webview never keeps a session token: a stale one is dropped at start. */
export const SESSION_TOKEN_KEY = 'kelno-session-token';
