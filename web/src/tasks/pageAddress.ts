// Addresses of other views, for links that leave the task page. The shell follows the address bar, so opening one
// is a history entry and the notice the shell listens for, as the browser's own Back and Forward give it.
import { navigationSearch, type NavigationState } from "../shell/navigation";

export function pageAddress(state: Pick<NavigationState, "page" | "projectId"> & Partial<NavigationState>): string {
  const search = navigationSearch(
    { settingsTab: null, selectedTaskId: null, selectedSessionId: null, ...state },
    window.location.search,
  );
  return `${window.location.pathname}${search}${window.location.hash}`;
}

export function openAddress(address: string): void {
  window.history.pushState(null, "", address);
  window.dispatchEvent(new PopStateEvent("popstate", { state: null }));
}
