// Text to the clipboard, through a hidden text area and the copy command where the clipboard interface is missing
// or refused (an insecure origin, a webview without it).
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) return await navigator.clipboard.writeText(text);
  } catch {
    // Fall through to the hidden text area.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand("copy");
  } catch {
    // Clipboard failures are ignored.
  }
  area.remove();
}
