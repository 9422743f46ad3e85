// models.json as the host gives it holds a placeholder where a secret was (an API key, a header's value); saving
// the placeholder back keeps the stored value. The editor shows the placeholder as a masked value instead, of the
// same length, so that a line and column the host names in the saved text still point where the user looks.
export const maskedSecretPlaceholder = "__TESSELLAR_MASKED_SECRET__";
export const maskedSecretShown = "•".repeat(maskedSecretPlaceholder.length);

const quoted = (text: string) => JSON.stringify(text);

export function showMaskedSecrets(text: string): string {
  return text.replaceAll(quoted(maskedSecretPlaceholder), quoted(maskedSecretShown));
}

export function keepMaskedSecrets(text: string): string {
  return text.replaceAll(quoted(maskedSecretShown), quoted(maskedSecretPlaceholder));
}
