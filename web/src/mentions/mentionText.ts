// Finding the mention under the cursor and putting a chosen candidate in its place. Pure, so the cursor rules are
// tested without a page.

export type MentionTrigger = "@" | "#" | "$";

export interface ActiveMention {
  trigger: MentionTrigger;
  // The trigger's index; the mention runs to `end` (exclusive), the query is the text between trigger and cursor.
  start: number;
  end: number;
  query: string;
}

export interface MentionCandidate {
  id: string;
  label: string;
  detail: string;
  insertText: string;
}

// Answers the candidates of one trigger and query; the input drops an answer that arrives after a newer edit.
export type MentionSearch = (trigger: MentionTrigger, query: string) => Promise<MentionCandidate[]>;

const stops = new Set(["(", ")", "{", "}", "[", "]", ",", ";"]);
const isStop = (ch: string) => /\s/.test(ch) || stops.has(ch);
// A trigger glued to one of these is part of a word, an address or a path ("me@example.com", "a/$b").
const joinsWord = (ch: string) => /[\p{L}\p{N}_./$-]/u.test(ch);

export function findMentionAt(text: string, cursor: number): ActiveMention | null {
  const at = Math.max(0, Math.min(cursor, text.length));
  for (let i = at - 1; i >= 0; i -= 1) {
    const ch = text[i];
    if (isStop(ch)) return null;
    if (ch === "@" || ch === "#" || ch === "$") {
      if (i > 0 && joinsWord(text[i - 1])) return null;
      let end = at;
      while (end < text.length && !isStop(text[end])) end += 1;
      return { trigger: ch, start: i, end, query: text.slice(i + 1, at) };
    }
  }
  return null;
}

// "@" searches only once something follows it; "#" and "$" list their first candidates at once.
export function mentionSearchable(mention: ActiveMention): boolean {
  return mention.trigger !== "@" || mention.query.length > 0;
}

// A list whose candidate is exactly what was typed has nothing left to offer.
export function visibleCandidates(mention: ActiveMention, candidates: MentionCandidate[]): MentionCandidate[] {
  const typed = mention.trigger + mention.query;
  return candidates.some((c) => c.insertText === typed) ? [] : candidates;
}

export function applyMention(text: string, mention: ActiveMention, insertText: string): { text: string; cursor: number } {
  const inserted = `${insertText} `;
  return { text: text.slice(0, mention.start) + inserted + text.slice(mention.end), cursor: mention.start + inserted.length };
}
