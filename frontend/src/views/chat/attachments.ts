import { invoke } from '../../core/bridge';
import type { AttachmentInfo } from '../../core/commands';
import { errorText } from '../../ui/useAction';

/** What attachment_add receives for a file: its name, its type and its bytes as numbers. */
export async function attachmentArgs(file: File) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return { name: file.name, mime: file.type || 'application/octet-stream', data: byteNumbers(bytes) };
}

// A plain loop: WebKit's Array.from walks a typed array through its iterator,
// four times slower, which a 50 MB file makes seconds.
function byteNumbers(bytes: Uint8Array): number[] {
  const numbers = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) numbers[i] = bytes[i];
  return numbers;
}

/**
 * Sends the files one after another; each stored one is handed to `added` as
 * soon as the core answers. The first failure stops the rest and is answered
 * as its text; null when every file went through.
 */
export async function attachFiles(files: File[], added: (info: AttachmentInfo) => void): Promise<string | null> {
  for (const file of files) {
    try {
      added(await invoke('attachment_add', await attachmentArgs(file)));
    } catch (error) {
      return errorText(error);
    }
  }
  return null;
}
