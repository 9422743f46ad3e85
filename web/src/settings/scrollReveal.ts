// When a floating copy of a header shows: only once the header itself has left the view, while the reader scrolls
// up; it hides again while they scroll down. A direction counts once the scroll has gone `travel` pixels that way
// since it last turned, and moves under `jitter` pixels are ignored, so a resting finger or a bouncing end of the
// page does not make it flicker.
export interface RevealState {
  shown: boolean;
  // Where the current direction began, the last position seen and the direction (1 down, -1 up, 0 none yet).
  turnedAt: number;
  lastY: number;
  direction: -1 | 0 | 1;
}

export const revealTravel = 28;
export const revealJitter = 2;

export const hiddenReveal = (y: number): RevealState => ({ shown: false, turnedAt: y, lastY: y, direction: 0 });

export function nextReveal(state: RevealState, y: number, eligible: boolean): RevealState {
  if (!eligible) return hiddenReveal(y);
  const delta = y - state.lastY;
  if (Math.abs(delta) < revealJitter) return state;
  const direction = delta > 0 ? 1 : -1;
  const turnedAt = direction === state.direction ? state.turnedAt : state.lastY;
  const shown = Math.abs(y - turnedAt) >= revealTravel ? direction < 0 : state.shown;
  return { shown, turnedAt, lastY: y, direction };
}
