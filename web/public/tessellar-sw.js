// The paired browser's service worker: shows the host's pushed notifications and opens the interface where a click
// points. It caches nothing and never answers a request, so the interface always comes from the server.
"use strict";

function notificationUrl(intent) {
  const url = new URL("/", self.location.origin);
  const action = intent && typeof intent.action === "object" ? intent.action : null;
  if (action && action.type === "open_inbox") url.searchParams.set("page", "inbox");
  if (action && action.type === "open_task") {
    url.searchParams.set("page", "tasks");
    if (action.taskId) url.searchParams.set("selectedTaskId", action.taskId);
  }
  return url.toString();
}

function readPayload(data) {
  if (!data) return null;
  try {
    return data.json();
  } catch {
    return null;
  }
}

// The application's icon: the one the host names, when it is an address on this origin, else the bundled one.
const defaultIcon = "/assets/icons/128x128.png";
function iconOf(payload) {
  const named = payload && typeof payload === "object" ? payload.icon : null;
  return typeof named === "string" && named.startsWith("/") && !named.startsWith("//") ? named : defaultIcon;
}

function showPushed(data) {
  const payload = readPayload(data);
  const intent = payload && typeof payload === "object" && payload.intent ? payload.intent : payload || {};
  const options = {
    body: intent.body || "You have a new Tessellar notification.",
    icon: iconOf(payload),
    data: { url: notificationUrl(intent) },
  };
  if (intent.tag) options.tag = intent.tag;
  return self.registration.showNotification(intent.title || "Tessellar", options);
}

async function openClicked(notification) {
  notification.close();
  const target = (notification.data && notification.data.url) || new URL("/", self.location.origin).toString();
  const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
  for (const client of windows) {
    if (typeof client.focus !== "function") continue;
    let shown = client;
    if (client.url !== target && typeof client.navigate === "function") {
      try {
        shown = (await client.navigate(target)) || client;
      } catch {
        // Only a window this worker controls can be sent elsewhere: the address opens in a new one instead.
        if (self.clients.openWindow) await self.clients.openWindow(target);
        return;
      }
    }
    await shown.focus();
    return;
  }
  if (self.clients.openWindow) await self.clients.openWindow(target);
}

// A script may raise these events itself (a test run without a push service): waitUntil then refuses, and the
// work goes on regardless.
function keepAlive(event, work) {
  try {
    event.waitUntil(work);
  } catch {
    // not dispatched by the browser
  }
}

self.addEventListener("push", (event) => keepAlive(event, showPushed(event.data)));
self.addEventListener("notificationclick", (event) => keepAlive(event, openClicked(event.notification)));
