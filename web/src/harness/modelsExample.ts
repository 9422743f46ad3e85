// A newcomer's first provider: a model server on their own machine that speaks the OpenAI chat completions API, as
// Pi reads one from models.json. Pi refuses custom models without an API key, so a server that asks for none still
// gets a stand-in.
export const localProviderExample = `{
  "providers": {
    "local": {
      "baseUrl": "http://127.0.0.1:8080/v1",
      "api": "openai-completions",
      "apiKey": "none",
      "models": [
        { "id": "my-model", "name": "My local model", "contextWindow": 32768, "maxTokens": 4096 }
      ]
    }
  }
}
`;

// Whether a models.json text defines no provider yet: nothing, an empty object, or an empty "providers". Text that is
// no JSON object is the user's to mend, not an empty file.
export function definesNoProvider(text: string): boolean {
  if (!text.trim()) return true;
  try {
    const parsed: unknown = JSON.parse(text);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return false;
    const providers = (parsed as { providers?: unknown }).providers;
    if (providers === undefined) return Object.keys(parsed).length === 0;
    return typeof providers === "object" && providers !== null && !Array.isArray(providers) && Object.keys(providers).length === 0;
  } catch {
    return false;
  }
}
