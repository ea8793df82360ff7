// Copying text for the user: the asynchronous clipboard where the webview
// offers it, else the document's copy command on a hidden text area.

function copyThroughTextArea(text: string): boolean {
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.top = '-1000px';
    area.style.left = '0';
    area.style.opacity = '0';
    document.body.appendChild(area);
    try {
      area.focus();
      area.select();
      return document.execCommand('copy');
    } finally {
      area.remove();
    }
  } catch {
    return false;
  }
}

/** Answers true when the text reached the clipboard; never throws. */
export async function copyText(text: string): Promise<boolean> {
  try {
    const writer = navigator.clipboard;
    if (writer && typeof writer.writeText === 'function') {
      await writer.writeText(text);
      return true;
    }
  } catch {
    // Refused or unavailable: the copy command below may still work.
  }
  return copyThroughTextArea(text);
}
