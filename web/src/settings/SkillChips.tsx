// The skills linked to a worker, workflow or lane as chips, each opening its skill in Settings → Skills.
import type { SkillLink } from "../data/workerSettings";
import { openSkill } from "./skillRequest";

export function SkillChips({ links, empty }: { links: SkillLink[]; empty: string }) {
  if (!links.length) return <p className="muted small">{empty}</p>;
  return (
    <div className="skill-chips">
      {links.map((link) => (
        <button type="button" className="chip" key={link.bindingId} onClick={() => openSkill(link.skillId)} title="Open in Settings → Skills">
          {link.skillName}
        </button>
      ))}
    </div>
  );
}
