import { openFileDialog } from '../../core/bridge';

/** Asks the user for one GGUF file: its path, or anything else when the dialogue was cancelled. */
export function chooseGgufFile(): Promise<unknown> {
  return openFileDialog({ multiple: false, directory: false, filters: [{ name: 'GGUF', extensions: ['gguf'] }] });
}
