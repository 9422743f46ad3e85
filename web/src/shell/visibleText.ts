// Names listed as they are: a control character (a newline) would break the row, and a bidirectional override
// (U+202E) would show what follows reversed, so that "invoice\u202Efdp.exe" reads as a PDF. Each such character is
// shown as its escape instead; the name itself is kept as the user gave it.

function hidden(code: number): boolean {
  return (
      code < 0x20 || (code >= 0x7f && code <= 0x9f) || code === 0x061c || code === 0x200e || code === 0x200f ||
      (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069));
}

export function visibleName(text: string): string {
  let out = '';
  for (const char of text) {
    const code = char.codePointAt(0) ?? 0;
    out += hidden(code) ? `\\u{${code.toString(16).toUpperCase().padStart(4, '0')}}` : char;
  }
  return out;
}
