// Values fixed when the UI is built. The desktop build passes the hosts as
// VITE_TAVRIN_* variables; a plain `npm run build` keeps the service's own names.

/** The UI's own version, compared with the remote document's version fields. */
export const UI_VERSION = "1.1.0";

/** Host (and optional port) answering the connectivity probe with a short text. */
export const CHECK_HOST: string = import.meta.env.VITE_TAVRIN_CHECK_HOST || "check.tavrin.app";

/** The service's web host, where the URL check lives. */
export const WEB_HOST: string = import.meta.env.VITE_TAVRIN_WEB_HOST || "tavrin.app";
