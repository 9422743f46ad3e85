// Times as the views show them. Each format is made once: a Date's toLocale*String with options builds a new
// formatter at every call, which a live transcript or session panel drawn at every streamed piece paid hundreds of
// times a second.
const shortDateTimeFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// "Dec 18, 04:12" (in the reader's locale), or "—" for no time or one that does not parse.
export const shortDateTime = (text: string | null | undefined) => {
  const value = Date.parse(text ?? "");
  return Number.isNaN(value) ? "—" : shortDateTimeFormat.format(value);
};

// "04:12:09" (in the reader's locale), or "" for a time that does not parse.
export const clockTime = (text: string) => {
  const value = Date.parse(text);
  return Number.isNaN(value) ? "" : clockFormat.format(value);
};
