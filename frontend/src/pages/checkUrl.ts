// The URL check: asks the service's web API whether it supports a site.

/** Outcome of one check; empty shows nothing. */
export type UrlStatus = "" | "blocked" | "supported" | "not_supported" | "error";

const KNOWN: readonly UrlStatus[] = ["blocked", "supported", "not_supported"];

/** How long a check waits for its answer before it gives up with "error". */
export const CHECK_TIMEOUT_MS = 15_000;

export interface CheckOptions {
  fetch?: typeof fetch;
  log?: Pick<Console, "error">;
  timeoutMs?: number;
}

/**
 * POSTs {"url": url} to origin + "/api/check-url" and reads the answer's
 * `status`. Any failure, an HTTP error status included, is "error"; a status
 * of another kind, or none, is "". An answer (body included) that has not come
 * within `timeoutMs` is given up: "error". Never rejects.
 */
export async function checkUrl(origin: string, url: string, options: CheckOptions = {}): Promise<UrlStatus> {
  const { fetch: doFetch = fetch, log = console, timeoutMs = CHECK_TIMEOUT_MS } = options;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error(`no answer within ${timeoutMs} ms`)), timeoutMs);
  try {
    const response = await doFetch(`${origin}/api/check-url`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url }),
      signal: abort.signal,
    });
    if (!response.ok) return "error";
    const answer: unknown = await response.json();
    const status = answer !== null && typeof answer === "object" ? (answer as { status?: unknown }).status : undefined;
    return KNOWN.find((known) => known === status) ?? "";
  } catch (error) {
    log.error("Error during API call:", error);
    return "error";
  } finally {
    clearTimeout(timer);
  }
}
