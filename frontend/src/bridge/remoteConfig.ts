// The UI's model of the remote configuration document returned by GetHomePage.

export interface VersionEntry {
  current_version: string;
  min_version: string;
}

export interface RemoteConfig {
  current_version: string;
  min_version: string;
  update_link: string;
  banner_image_url: string;
  banner_link: string;
  dynamic_ip_guide_link: string;
  ticketing_link: string;
  purchase_link: string;
  donation_link: string;
  current_ip_link: string;
  free_dns: string[];
  free_dns_udp: string[];
  pro_dns: string[];
  pro_dns_udp: string[];
  /** Per-platform version tables; kept as received, the UI never reads them. */
  version: Record<string, unknown>;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const list = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

/**
 * Turns what GetHomePage answered into a record, filling missing keys with
 * empty texts and lists; null when there is no record at all.
 */
export function toRemoteConfig(raw: unknown): RemoteConfig | null {
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const version = r.version;
  return {
    current_version: text(r.current_version),
    min_version: text(r.min_version),
    update_link: text(r.update_link),
    banner_image_url: text(r.banner_image_url),
    banner_link: text(r.banner_link),
    dynamic_ip_guide_link: text(r.dynamic_ip_guide_link),
    ticketing_link: text(r.ticketing_link),
    purchase_link: text(r.purchase_link),
    donation_link: text(r.donation_link),
    current_ip_link: text(r.current_ip_link),
    free_dns: list(r.free_dns),
    free_dns_udp: list(r.free_dns_udp),
    pro_dns: list(r.pro_dns),
    pro_dns_udp: list(r.pro_dns_udp),
    version:
      version !== null && typeof version === "object" && !Array.isArray(version)
        ? (version as Record<string, unknown>)
        : {},
  };
}
