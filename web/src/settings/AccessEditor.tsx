import { useState } from "react";
import type { PolicyRecord } from "../client/records";
import {
  effectivePermissions,
  hasSupervisorPolicy,
  optionLabel,
  searchOptionGroups,
  supervisorPolicyId,
  toggleValue,
} from "../data/policies";

export interface AccessValue {
  policyIds: string[];
  directPermissions: string[];
}

export interface InheritedAccess {
  source: string;
  policies: PolicyRecord[];
  permissions: string[];
}

// The actor's effective access as its editor shows it: inherited, attached policies (supervisor access when locked)
// and direct grants.
export function draftAccess(value: AccessValue, policies: PolicyRecord[], inherited: InheritedAccess | null, locked: boolean) {
  const attached = policies.filter((p) => value.policyIds.includes(p.id));
  const supervisor = hasSupervisorPolicy(value.policyIds) || locked;
  const effective = effectivePermissions(
    [...(inherited?.permissions ?? []), ...(inherited?.policies.flatMap((p) => p.permissions ?? []) ?? [])],
    [...attached.map((p) => ({ permissions: p.permissions ?? [] })), ...(supervisor && !attached.some((p) => p.id === supervisorPolicyId) ? [{ permissions: ["*"] }] : [])],
    value.directPermissions,
  );
  return { attached, supervisor, effective };
}

export function AccessEditor({ actor, value, onChange, policies, inherited, locked, note }: {
  actor: "agent" | "role";
  value: AccessValue;
  onChange: (value: AccessValue) => void;
  policies: PolicyRecord[];
  inherited: InheritedAccess | null;
  locked: boolean;
  note: string;
}) {
  const [query, setQuery] = useState("");
  const { attached, supervisor, effective } = draftAccess(value, policies, inherited, locked);
  const groups = searchOptionGroups(query);
  const policyNames = [
    ...(supervisor && !attached.some((p) => p.id === supervisorPolicyId) ? ["Supervisor"] : []),
    ...attached.map((p) => p.name || p.slug),
  ];
  const headline = effective.grantsFullAccess
    ? "This actor currently has full Tessellar access."
    : effective.permissions.length
      ? "This actor can use the selected protected Tessellar actions."
      : "No protected Tessellar access is currently granted.";
  const text = effective.grantsFullAccess
    ? "Supervisor access grants the full Tessellar tool and command surface."
    : inherited
      ? `Effective permissions include inherited access from ${inherited.source} plus any direct grants shown below.`
      : effective.permissions.length
        ? null
        : "Add direct permissions or supervisor access to let this actor use protected Tessellar actions.";

  return (
    <section className="panel stack" aria-label="Access">
      <div className="section-header">
        <p className="eyebrow">Access</p>
        <h3>
          Permissions {locked ? <span className="badge">Protected</span> : null}
        </h3>
        <p className="supporting">{note}</p>
      </div>
      <div className="badge-row">
        {effective.grantsFullAccess ? <span className="badge">Full access</span> : null}
        <span className="badge neutral">{effective.permissions.length} effective</span>
        {inherited ? <span className="badge neutral">Inherited from {inherited.source}</span> : null}
      </div>
      <div>
        <strong>{headline}</strong>
        {text ? <p className="muted small">{text}</p> : null}
      </div>
      <dl className="fields">
        <dt>Attached policies</dt>
        <dd>{policyNames.length ? policyNames.join(", ") : "None"}</dd>
        {inherited ? (
          <>
            <dt>Inherited access</dt>
            <dd>
              {[...inherited.policies.map((p) => p.name || p.slug), ...inherited.permissions.map(optionLabel)].join(", ") || "None"}
              <span className="muted small block">Edit the source role to change inherited access.</span>
            </dd>
          </>
        ) : null}
        <dt>Effective permissions</dt>
        <dd>
          {effective.grantsFullAccess
            ? "All permissions (*)"
            : effective.permissions.map(optionLabel).join(", ") || "None"}
        </dd>
      </dl>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={supervisor}
          disabled={locked}
          onChange={(e) => onChange({ ...value, policyIds: toggleValue(value.policyIds, supervisorPolicyId, e.target.checked) })}
        />
        <span>
          <strong>Grant supervisor access</strong>
          <span className="muted small block">
            Supervisor access grants the full Tessellar permission surface.{" "}
            {locked
              ? `Supervisor access is required for this protected ${actor}.`
              : `Enable this to attach the built-in immutable supervisor policy to the ${actor}.`}
          </span>
        </span>
      </label>
      <label className="field">
        <span className="field-label">Search permissions</span>
        <input type="search" placeholder="Search by name, key, or group" value={query} onChange={(e) => setQuery(e.target.value)} />
      </label>
      <div className="chip-row" aria-label="Direct grants">
        <span className="muted small">
          Direct grants · {value.directPermissions.length} selected
        </span>
        {value.directPermissions.map((key) => (
          <button
            type="button"
            className="chip"
            key={key}
            disabled={locked}
            aria-label={`Remove ${optionLabel(key)}`}
            onClick={() => onChange({ ...value, directPermissions: toggleValue(value.directPermissions, key, false) })}
          >
            {optionLabel(key)} ×
          </button>
        ))}
      </div>
      {groups.length === 0 ? <p className="muted">No permissions match the current search.</p> : null}
      <div className="permission-groups">
        {groups.map((group) => (
          <fieldset key={group.group} className="permission-group" disabled={locked}>
            <legend>
              {group.group} <span className="muted small">{group.options.length} options</span>
            </legend>
            {group.options.map((option) => (
              <label className="checkbox" key={option.key}>
                <input
                  type="checkbox"
                  checked={value.directPermissions.includes(option.key)}
                  onChange={(e) =>
                    onChange({ ...value, directPermissions: toggleValue(value.directPermissions, option.key, e.target.checked) })
                  }
                />
                <span>
                  {option.label} <span className="mono small muted">{option.key}</span>
                  <span className="muted small block">{option.description}</span>
                </span>
              </label>
            ))}
          </fieldset>
        ))}
      </div>
    </section>
  );
}
