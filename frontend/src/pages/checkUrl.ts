// The URL check: asks the service's web API whether it supports a site.

/** Outcome of one check; empty shows nothing. */
export type UrlStatus = "" | "blocked" | "supported" | "not_supported" | "error";

const KNOWN: readonly UrlStatus[] = ["blocked", "supported", "not_supported"];

export interface CheckOptions {
  fetch?: typeof fetch;
  log?: Pick<Console, "error">;
}

/**
 * POSTs {"url": url} to origin + "/api/check-url" and reads the answer's
 * `status`. Any failure, an HTTP error status included, is "error"; a status
 * of another kind, or none, is "". Never rejects.
 */
export async function checkUrl(origin: string, url: string, options: CheckOptions = {}): Promise<UrlStatus> {
  const { fetch: doFetch = fetch, log = console } = options;
  try {
    const response = await doFetch(`${origin}/api/check-url`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url }),
    });
    if (!response.ok) return "error";
    const answer: unknown = await response.json();
    const status = answer !== null && typeof answer === "object" ? (answer as { status?: unknown }).status : undefined;
    return KNOWN.find((known) => known === status) ?? "";
  } catch (error) {
    log.error("Error during API call:", error);
    return "error";
  }
}
