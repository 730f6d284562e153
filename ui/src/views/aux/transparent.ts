import { useEffect } from "react";

/**
 * While an auxiliary view is mounted, the document and the body are
 * transparent and do not scroll, so only its card shows in the transparent
 * window; the previous values come back when it unmounts.
 */
export function useTransparentDocument(): void {
  useEffect(() => {
    const targets = [document.documentElement, document.body];
    const saved = targets.map((el) => ({ background: el.style.background, overflow: el.style.overflow }));
    for (const el of targets) {
      el.style.background = "transparent";
      el.style.overflow = "hidden";
    }
    return () => {
      targets.forEach((el, i) => {
        el.style.background = saved[i].background;
        el.style.overflow = saved[i].overflow;
      });
    };
  }, []);
}
