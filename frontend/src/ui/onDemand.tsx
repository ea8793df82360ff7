import { createElement, useEffect, useState, type ComponentType, type ReactNode } from 'react';

/** The usual stand-in: an empty panel where the view will be. */
export function EmptyPanel() {
  return <div className="panel" />;
}

/** A view whose module is fetched the first time it is drawn. */
export interface OnDemandView<P extends object> {
  (props: P): ReactNode;
  /** Starts the fetch now, before the view is drawn (nothing when it is under way or done). */
  preload: () => void;
}

/**
 * A view kept in a module of its own: fetched the first time it is drawn (or
 * preloaded) and kept from then on; a failed fetch is tried again the next
 * time the view is drawn. Until the module is here, `standIn` is drawn with
 * the same props. The arrival is drawn at once: React reveals a suspended
 * boundary no sooner than 300 ms after its fallback, which would hold every
 * first opening of a view back for nothing.
 */
export function onDemand<P extends object>(
  load: () => Promise<{ default: ComponentType<P> }>,
  standIn: (props: P) => ReactNode,
): OnDemandView<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;

  const fetchView = () => {
    loading ??= load().then(
      (module) => (loaded = module.default),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    );
    return loading;
  };

  function OnDemand(props: P) {
    const [view, setView] = useState<ComponentType<P> | null>(() => loaded);
    useEffect(() => {
      if (view) return;
      let alive = true;
      fetchView().then(
        (arrived) => alive && setView(() => arrived),
        (error: unknown) => console.error('a view did not load', error),
      );
      return () => {
        alive = false;
      };
    }, [view]);
    return view ? createElement(view, props) : standIn(props);
  }

  OnDemand.preload = () => {
    fetchView().catch(() => {
      // Told when the view is drawn; it tries again then.
    });
  };
  return OnDemand;
}
