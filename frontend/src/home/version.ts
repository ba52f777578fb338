import type { RemoteConfig } from "../bridge/remoteConfig";

export type UpdateMode = "Optional" | "Required";

/**
 * Plain text order, code unit by code unit, a prefix first. Version fields are
 * compared as texts on purpose, so "1.10.0" comes after "1.1.0".
 */
export function sortsBefore(a: string, b: string): boolean {
  return a < b;
}

/** Which update dialog the remote document asks for, if any. */
export function updateModeFor(
  config: Pick<RemoteConfig, "min_version" | "current_version">,
  uiVersion: string,
): UpdateMode | null {
  if (sortsBefore(uiVersion, config.min_version)) return "Required";
  if (sortsBefore(uiVersion, config.current_version)) return "Optional";
  return null;
}
