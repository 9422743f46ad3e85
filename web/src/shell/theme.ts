export const themes = [
  { id: "tessellar-light", label: "Tessellar Light", kind: "light", scheme: "light" },
  { id: "tessellar-dark", label: "Tessellar Dark", kind: "dark", scheme: "dark" },
  { id: "tessellar-high-contrast", label: "Tessellar High Contrast", kind: "high-contrast", scheme: "dark" },
  { id: "vscode-light-plus", label: "VS Code Light+", kind: "light", scheme: "light" },
  { id: "vscode-dark-plus", label: "VS Code Dark+", kind: "dark", scheme: "dark" },
  { id: "one-dark-pro", label: "One Dark Pro", kind: "dark", scheme: "dark" },
  { id: "dracula", label: "Dracula", kind: "dark", scheme: "dark" },
  { id: "gruvbox-dark", label: "Gruvbox Dark", kind: "dark", scheme: "dark" },
  { id: "gruvbox-light", label: "Gruvbox Light", kind: "light", scheme: "light" },
  { id: "solarized-dark", label: "Solarized Dark", kind: "dark", scheme: "dark" },
  { id: "solarized-light", label: "Solarized Light", kind: "light", scheme: "light" },
  { id: "nord", label: "Nord", kind: "dark", scheme: "dark" },
  { id: "tokyo-night", label: "Tokyo Night", kind: "dark", scheme: "dark" },
  { id: "catppuccin-mocha", label: "Catppuccin Mocha", kind: "dark", scheme: "dark" },
  { id: "catppuccin-latte", label: "Catppuccin Latte", kind: "light", scheme: "light" },
  { id: "monokai", label: "Monokai", kind: "dark", scheme: "dark" },
] as const;
export type ThemeId = (typeof themes)[number]["id"];

const themeKey = "tessellar.preferences.theme";
const defaultTheme: ThemeId = "tessellar-dark";

export function themeById(id: string | null | undefined) {
  return themes.find((t) => t.id === id) ?? themes.find((t) => t.id === defaultTheme)!;
}

export function readStoredTheme(): ThemeId {
  try {
    return themeById(window.localStorage.getItem(themeKey)).id;
  } catch {
    return defaultTheme;
  }
}

export function storeTheme(id: ThemeId): void {
  try {
    window.localStorage.setItem(themeKey, id);
  } catch {
    // Storage may be refused; the theme still applies for this page.
  }
}

export function applyTheme(id: string): void {
  const theme = themeById(id);
  for (const element of [document.documentElement, document.body]) {
    element.dataset.theme = theme.id;
    element.dataset.themeKind = theme.kind;
  }
  document.documentElement.style.colorScheme = theme.scheme;
}
