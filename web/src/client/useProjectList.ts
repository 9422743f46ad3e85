import { useQuery } from "@tanstack/react-query";
import { projectListQuery } from "./queries";
import { useTessellarClient } from "./tessellarClient";

// The window's one read of the project list: the shell's switcher, the pages and the settings panels share it, and
// a view that opens reads it again in the background.
export function useProjectList() {
  return useQuery(projectListQuery(useTessellarClient()));
}
