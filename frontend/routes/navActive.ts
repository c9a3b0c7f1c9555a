function trimSlashes(path: string): string {
  return path.replace(/\/+$/, "") || "/";
}

/** The mode's home item is active only on its own path; others also on the paths below. */
export function isNavItemActive(pathname: string, target: string, homeTarget: string): boolean {
  const current = trimSlashes(pathname);
  const wanted = trimSlashes(target);
  if (wanted === trimSlashes(homeTarget)) return current === wanted;
  return current === wanted || current.startsWith(`${wanted}/`);
}
