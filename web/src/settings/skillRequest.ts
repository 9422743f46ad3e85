// Opening a skill from another settings panel: the Skills panel takes the skill asked for when it mounts.
import { requestNavigation } from "../shell/navigation";

let pending: string | null = null;

export function openSkill(skillId: string): void {
  pending = skillId;
  requestNavigation({ page: "settings", settingsTab: "skills" });
}

// Read while the panel builds its first state (twice in development), forgotten once it has mounted.
export const pendingSkillRequest = () => pending;
export function forgetSkillRequest(): void {
  pending = null;
}
