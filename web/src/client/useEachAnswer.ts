import { useEffect, useEffectEvent, useRef } from "react";

// Calls `begin` as each read of a query starts and hands the read's answer to what it returned, so that a form or a
// selection filled from the answer can keep what the user did while the read was on its way. An answer already
// held when the view mounts is handed over at once.
export function useEachAnswer<D>(read: { data: D | undefined; isFetching: boolean }, begin: () => (data: D) => void): void {
  const pending = useRef<((data: D) => void) | null>(null);
  const { data, isFetching } = read;
  const started = useEffectEvent(() => {
    pending.current = begin();
  });
  useEffect(() => {
    if (isFetching) started();
  }, [isFetching]);
  const answered = useEffectEvent((answer: D) => (pending.current ?? begin())(answer));
  useEffect(() => {
    if (data !== undefined) answered(data);
  }, [data]);
}
