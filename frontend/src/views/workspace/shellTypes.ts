// Records the workspace shell hands to the views it hosts.

/** A text another part of the workspace puts into a view's input; a new `id` means a new hand-over. */
export interface Draft {
  id: number;
  text: string;
}

/** A dictated command for the agent view; a new `id` means a new command. */
export type VoiceCommand = Draft;
