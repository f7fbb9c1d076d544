// A small history-based router: the exported pages are static, every later route change is client-side.
import { normalizePathname } from "./routes";
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type AnchorHTMLAttributes, type MouseEvent, type ReactNode } from "react";
import { NAVIGATION_EVENT } from "../platform/names";

interface Location {
  pathname: string;
  search: string;
  hash: string;
}

interface RouterValue {
  location: Location;
  navigate: (to: string, options?: { replace?: boolean }) => void;
}

const RouterContext = createContext<RouterValue | null>(null);

function parse(url: string): Location {
  const u = new URL(url, "http://localhost");
  return { pathname: u.pathname, search: u.search, hash: u.hash };
}

function currentLocation(): Location {
  return { pathname: window.location.pathname, search: window.location.search, hash: window.location.hash };
}

export function RouterProvider({ url, children }: { url?: string; children: ReactNode }) {
  const [location, setLocation] = useState<Location>(() => (url !== undefined || typeof window === "undefined" ? parse(url ?? "/") : currentLocation()));

  useEffect(() => {
    const sync = () => setLocation(currentLocation());
    window.addEventListener("popstate", sync);
    window.addEventListener(NAVIGATION_EVENT, sync);
    window.addEventListener("hashchange", sync);
    return () => {
      window.removeEventListener("popstate", sync);
      window.removeEventListener(NAVIGATION_EVENT, sync);
      window.removeEventListener("hashchange", sync);
    };
  }, []);

  const navigate = useCallback((to: string, options?: { replace?: boolean }) => {
    if (options?.replace) window.history.replaceState(null, "", to);
    else window.history.pushState(null, "", to);
    window.dispatchEvent(new Event(NAVIGATION_EVENT));
  }, []);

  const value = useMemo(() => ({ location, navigate }), [location, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

function useRouter(): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error("router hooks must be used inside RouterProvider");
  return value;
}

/** The route's path, normalised ("/index.html" is "/"), so every route decision sees one form. */
export function usePathname(): string {
  return normalizePathname(useRouter().location.pathname);
}

export function useSearchParams(): URLSearchParams {
  const search = useRouter().location.search;
  return useMemo(() => new URLSearchParams(search), [search]);
}

export function useLocationHash(): string {
  return useRouter().location.hash;
}

export function useNavigate() {
  return useRouter().navigate;
}

/** Replaces the address without a navigation (no route change is announced). */
export function replaceAddressQuietly(to: string): void {
  window.history.replaceState(window.history.state, "", to);
}

export function Link({ href, onClick, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement> & { href: string }) {
  const navigate = useNavigate();
  const handle = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigate(href);
  };
  return <a href={href} onClick={handle} {...rest} />;
}
