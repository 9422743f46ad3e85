// The script a task browser window runs in each page it has loaded, in the shell's own script world. It reports
// the page's state, picks elements in inspect mode and finds them again. Filled by the desktop: keep-IPC flag, task
// id, browser session id, initial inspect mode, report key (the key stays in this closure, never on window).
(function (keepIpc, taskId, sessionId, initialInspectMode, reportKey) {
  "use strict";
  const REPORT_COMMAND = "task_browser_page_state_changed";
  const REPORT_DELAY_MS = 80;
  const TEXT_LIMIT = 240;
  const HTML_LIMIT = 400;
  const TOP_LAYER = "2147483647";
  const HOST_ATTRIBUTE = "data-tessellar-browser-overlay-host";
  // Attribute names whose values may hold a credential; they are never reported.
  const SECRET_NAME = /(token|secret|passw|passwd|pwd|csrf|xsrf|nonce|api[-_]?key|auth|credential|session|cookie|signature|private)/i;

  const ipc = window.__TESSELLAR__;
  if (!ipc || typeof ipc.invoke !== "function") return;
  const invoke = ipc.invoke.bind(ipc);
  if (!keepIpc) {
    try {
      delete window.__TESSELLAR__;
      Object.defineProperty(window, "__TESSELLAR__", {
        value: undefined,
        configurable: false,
        writable: false,
        enumerable: false,
      });
    } catch (_) {
      // A property the shell locked stays; the page's own scripts run in another world anyway.
    }
  }

  window.__TESSELLAR_WINDOW_KIND__ = "task-browser";
  const state =
    window.__TESSELLAR_BROWSER_STATE__ ||
    (window.__TESSELLAR_BROWSER_STATE__ = {
      domRevision: 0,
      lastMutationAt: null,
      inspectMode: false,
      selectedAnchor: null,
    });
  const local = state.__local || (state.__local = { box: null, host: null, timer: null, hovered: null });
  Object.defineProperty(state, "__local", { value: local, enumerable: false, configurable: true, writable: true });

  // ---- overlay -------------------------------------------------------------------------------------------------

  function ensureOverlay() {
    if (local.host && local.host.isConnected) return;
    const host = document.createElement("div");
    host.setAttribute(HOST_ATTRIBUTE, "true");
    Object.assign(host.style, {
      position: "fixed",
      inset: "0",
      pointerEvents: "none",
      zIndex: TOP_LAYER,
    });
    const root = host.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent =
      ".box{position:fixed;border:2px solid rgba(59, 130, 246, 0.95);background:rgba(59, 130, 246, 0.12);" +
      "border-radius:6px;pointer-events:none;display:none;box-shadow:0 0 0 999999px rgba(15, 23, 42, 0.08);}" +
      '.box[data-selected="true"]{border-color:rgba(16, 185, 129, 0.98);background:rgba(16, 185, 129, 0.14);}';
    const box = document.createElement("div");
    box.className = "box";
    root.append(style, box);
    document.documentElement.appendChild(host);
    local.host = host;
    local.box = box;
  }

  function inOverlay(node) {
    return !!(local.host && node && (node === local.host || local.host.contains(node)));
  }

  function placeBox(element, selected) {
    if (!local.box || !element) return hideBox();
    const rect = element.getBoundingClientRect();
    const width = Math.max(rect.width, 0);
    const height = Math.max(rect.height, 0);
    Object.assign(local.box.style, {
      left: rect.left + "px",
      top: rect.top + "px",
      width: width + "px",
      height: height + "px",
      display: width > 0 && height > 0 ? "block" : "none",
    });
    if (selected) local.box.setAttribute("data-selected", "true");
    else local.box.removeAttribute("data-selected");
  }

  function hideBox() {
    if (!local.box) return;
    local.box.style.display = "none";
    local.box.removeAttribute("data-selected");
  }

  // ---- describing an element -----------------------------------------------------------------------------------

  function textPreview(element) {
    const raw = element.innerText || element.textContent || "";
    const text = raw.replace(/\s+/g, " ").trim();
    return text ? text.slice(0, TEXT_LIMIT) : null;
  }

  function cssEscape(value) {
    if (window.CSS && typeof window.CSS.escape === "function") return window.CSS.escape(value);
    return String(value).replace(/[^a-zA-Z0-9_-]/g, (c) => "\\" + c);
  }

  function sameTagSiblings(element) {
    const parent = element.parentElement;
    if (!parent) return [element];
    return Array.from(parent.children).filter((child) => child.tagName === element.tagName);
  }

  function cssPath(element) {
    const segments = [];
    let node = element;
    while (node && node.nodeType === 1 && node !== document.body) {
      const tag = node.tagName.toLowerCase();
      if (node.id) {
        segments.unshift(tag + "#" + cssEscape(node.id));
        break;
      }
      let segment = tag;
      const same = sameTagSiblings(node);
      if (node.parentElement && same.length > 1) segment += ":nth-of-type(" + (same.indexOf(node) + 1) + ")";
      segments.unshift(segment);
      node = node.parentElement;
    }
    return segments.length ? segments.join(" > ") : null;
  }

  function xpath(element) {
    const segments = [];
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      const tag = node.tagName.toLowerCase();
      const same = sameTagSiblings(node);
      segments.unshift(node.parentElement && same.length > 1 ? tag + "[" + (same.indexOf(node) + 1) + "]" : tag);
    }
    return "/" + segments.join("/");
  }

  function ordinalPath(element) {
    const path = [];
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      const index = node.parentElement ? sameTagSiblings(node).indexOf(node) : 0;
      path.unshift({ tag: node.tagName.toLowerCase(), index });
    }
    return path;
  }

  // An input whose value is a credential or a form token.
  function secretValue(element) {
    if (element.tagName !== "INPUT") return false;
    const type = (element.getAttribute("type") || "").toLowerCase();
    return type === "password" || type === "hidden";
  }

  function keptAttribute(element, name) {
    const lower = name.toLowerCase();
    if (lower.startsWith("on")) return false;
    if (SECRET_NAME.test(lower)) return false;
    if (lower === "value" && secretValue(element)) return false;
    return true;
  }

  function attributes(element) {
    const out = {};
    for (const attribute of Array.from(element.attributes)) {
      if (keptAttribute(element, attribute.name)) out[attribute.name] = attribute.value;
    }
    return out;
  }

  // The element's markup with the same attributes left out, its descendants' included.
  function outerHtmlSnippet(element) {
    const copy = element.cloneNode(true);
    for (const node of [copy, ...Array.from(copy.querySelectorAll("*"))]) {
      for (const attribute of Array.from(node.attributes)) {
        const lower = attribute.name.toLowerCase();
        if (!keptAttribute(node, attribute.name) || lower === "value") node.removeAttribute(attribute.name);
      }
    }
    return (copy.outerHTML || "").slice(0, HTML_LIMIT);
  }

  function buildAnchor(element) {
    return {
      kind: "dom",
      browserSessionId: sessionId,
      url: String(window.location.href || ""),
      pageTitle: document.title || null,
      domRevision: state.domRevision,
      locator: {
        cssPath: cssPath(element),
        xpath: xpath(element),
        role: element.getAttribute("role"),
        accessibleName: element.getAttribute("aria-label") || element.getAttribute("title") || null,
        textSnippet: textPreview(element),
        testId: element.getAttribute("data-testid") || element.getAttribute("data-test-id") || null,
        ordinalPath: ordinalPath(element),
      },
      snapshot: {
        tagName: element.tagName.toLowerCase(),
        id: element.id || null,
        classList: Array.from(element.classList),
        textPreview: textPreview(element),
        attributes: attributes(element),
        outerHtmlSnippet: outerHtmlSnippet(element),
      },
    };
  }

  function resolveAnchor(anchor) {
    if (!anchor || anchor.kind !== "dom") return null;
    const locator = anchor.locator || {};
    if (locator.testId) {
      const id = cssEscape(locator.testId);
      const found = document.querySelector('[data-testid="' + id + '"], [data-test-id="' + id + '"]');
      if (found) return found;
    }
    if (locator.cssPath) {
      try {
        const found = document.querySelector(locator.cssPath);
        if (found) return found;
      } catch (_) {
        // An invalid path: the next locator is tried.
      }
    }
    if (locator.xpath) {
      try {
        const node = document.evaluate(locator.xpath, document, null, 9, null).singleNodeValue;
        if (node instanceof HTMLElement) return node;
      } catch (_) {
        // As above.
      }
    }
    return null;
  }

  // ---- reports -------------------------------------------------------------------------------------------------

  function payload(reason) {
    return {
      currentUrl: String(window.location.href || ""),
      pageTitle: document.title || null,
      inspectMode: !!state.inspectMode,
      domRevision: Number(state.domRevision) || 0,
      lastMutationAt: state.lastMutationAt || null,
      lastReadyState: document.readyState || null,
      selectedAnchor: state.selectedAnchor || null,
      reason,
    };
  }

  function report(reason) {
    if (local.timer) clearTimeout(local.timer);
    local.timer = setTimeout(() => {
      local.timer = null;
      try {
        Promise.resolve(
          invoke(REPORT_COMMAND, { taskId, sessionId, reportKey, statePayload: payload(reason) }),
        ).catch(() => {});
      } catch (_) {
        // Dropped: the next change sends a fresh report.
      }
    }, REPORT_DELAY_MS);
  }

  // ---- inspect mode --------------------------------------------------------------------------------------------

  function targetOf(event) {
    const target = event.target;
    const element = target instanceof HTMLElement ? target : target && target.parentElement;
    if (!element || inOverlay(element)) return null;
    return element;
  }

  function onMove(event) {
    if (!state.inspectMode) return;
    const element = targetOf(event);
    if (!element) return;
    local.hovered = element;
    placeBox(element, resolveAnchor(state.selectedAnchor) === element);
  }

  function onClick(event) {
    if (!state.inspectMode) return;
    const element = targetOf(event);
    if (!element) return;
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    state.selectedAnchor = buildAnchor(element);
    placeBox(element, true);
    report("selection");
  }

  function onKey(event) {
    if (!state.inspectMode || event.key !== "Escape") return;
    event.preventDefault();
    bridge.clearSelection();
    bridge.setInspectMode(false);
  }

  const bridge = {
    __tessellarSessionId: sessionId,
    setInspectMode(enabled) {
      state.inspectMode = !!enabled;
      if (!state.inspectMode) hideBox();
      else if (local.hovered) placeBox(local.hovered, !!state.selectedAnchor);
      report("inspect_mode");
    },
    clearSelection() {
      state.selectedAnchor = null;
      if (local.hovered) placeBox(local.hovered, false);
      else hideBox();
      report("selection_cleared");
    },
    revealAnchor(anchor) {
      const element = resolveAnchor(anchor);
      if (!element) return false;
      if (typeof element.scrollIntoView === "function") {
        element.scrollIntoView({ block: "center", inline: "center", behavior: "smooth" });
      }
      local.hovered = element;
      state.selectedAnchor = buildAnchor(element);
      placeBox(element, true);
      report("reveal_anchor");
      return true;
    },
  };

  // ---- start ---------------------------------------------------------------------------------------------------

  ensureOverlay();
  const listeners = window.__TESSELLAR_BROWSER_LISTENERS__;
  if (listeners) {
    document.removeEventListener("pointermove", listeners.move, true);
    document.removeEventListener("click", listeners.click, true);
    document.removeEventListener("keydown", listeners.key, true);
  }
  document.addEventListener("pointermove", onMove, true);
  document.addEventListener("click", onClick, true);
  document.addEventListener("keydown", onKey, true);
  try {
    Object.defineProperty(window, "__TESSELLAR_BROWSER_LISTENERS__", {
      value: { move: onMove, click: onClick, key: onKey },
      configurable: true,
      writable: true,
      enumerable: false,
    });
  } catch (_) {
    // Only a second run in the same document would need them.
  }

  if (!window.__TESSELLAR_BROWSER_MUTATION_OBSERVER__) {
    const observer = new MutationObserver(() => {
      state.domRevision += 1;
      state.lastMutationAt = new Date().toISOString();
      report("mutation");
    });
    observer.observe(document.documentElement || document.body, {
      childList: true,
      attributes: true,
      characterData: true,
      subtree: true,
    });
    window.__TESSELLAR_BROWSER_MUTATION_OBSERVER__ = observer;
  }
  const titleTarget = document.querySelector("title") || document.head;
  if (!window.__TESSELLAR_BROWSER_TITLE_OBSERVER__ && titleTarget) {
    const observer = new MutationObserver(() => report("title"));
    observer.observe(titleTarget, { childList: true, characterData: true, subtree: true });
    window.__TESSELLAR_BROWSER_TITLE_OBSERVER__ = observer;
  }

  try {
    Object.defineProperty(window, "__TESSELLAR_BROWSER_BRIDGE__", {
      value: bridge,
      writable: false,
      configurable: false,
    });
  } catch (_) {
    // A second run in the same document keeps the first bridge.
  }
  const active = window.__TESSELLAR_BROWSER_BRIDGE__ || bridge;
  active.setInspectMode(initialInspectMode);
  report("bridge_ready");
})(__TESSELLAR_KEEP_IPC__, __TESSELLAR_TASK_ID__, __TESSELLAR_SESSION_ID__, __TESSELLAR_INSPECT_MODE__, __TESSELLAR_REPORT_KEY__);
