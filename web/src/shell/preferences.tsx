import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { applyTheme, readStoredTheme, storeTheme, themeById } from "./theme";

const tooltipsKey = "tessellar.preferences.explanatory-tooltips";

function readTooltips(): boolean {
  try {
    const value = window.localStorage.getItem(tooltipsKey);
    return value !== "disabled" && value !== "false";
  } catch {
    return true;
  }
}

interface Preferences {
  theme: string;
  setTheme: (id: string) => void;
  tooltips: boolean;
  setTooltips: (on: boolean) => void;
}

const PreferencesContext = createContext<Preferences | null>(null);

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<string>(readStoredTheme);
  const [tooltips, setTooltipsState] = useState(readTooltips);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    const value = tooltips ? "enabled" : "disabled";
    document.documentElement.dataset.explanatoryTooltips = value;
    document.body.dataset.explanatoryTooltips = value;
  }, [tooltips]);
  const setTheme = useCallback((id: string) => {
    const known = themeById(id).id;
    storeTheme(known);
    setThemeState(known);
  }, []);
  const setTooltips = useCallback((on: boolean) => {
    try {
      window.localStorage.setItem(tooltipsKey, on ? "enabled" : "disabled");
    } catch {
      // The choice still holds for this page.
    }
    setTooltipsState(on);
  }, []);
  return (
    <PreferencesContext.Provider value={{ theme, setTheme, tooltips, setTooltips }}>{children}</PreferencesContext.Provider>
  );
}

export function useTheme(): Preferences {
  const value = useContext(PreferencesContext);
  if (!value) throw new Error("useTheme must be used within a PreferencesProvider.");
  return value;
}

// An explanatory tooltip: the title and data-tooltip attributes, only while tooltips are on.
export function useTooltip() {
  const { tooltips } = useTheme();
  return (text: string) => (tooltips && text.trim() ? { title: text.trim(), "data-tooltip": text.trim() } : {});
}
