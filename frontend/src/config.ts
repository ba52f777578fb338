// Values fixed when the UI is built. The desktop build passes them as
// VITE_TAVRIN_* variables; a plain `npm run build` keeps the service's own values.

/** The UI's own version, compared with the remote document's version fields. */
export const UI_VERSION = "1.1.0";

/** Host (and optional port) answering the connectivity probe with a short text. */
export const CHECK_HOST: string = import.meta.env.VITE_TAVRIN_CHECK_HOST || "check.tavrin.app";

/** The service's web host, where the URL check lives. */
export const WEB_HOST: string = import.meta.env.VITE_TAVRIN_WEB_HOST || "tavrin.app";

/** The About page's contacts: the web site, the support number on WhatsApp, the e-mail address. */
export const SITE_LINK: string = import.meta.env.VITE_TAVRIN_SITE_LINK || "https://tavrin.app";
export const SUPPORT_PHONE: string = import.meta.env.VITE_TAVRIN_SUPPORT_PHONE || "989100000000";
export const CONTACT_EMAIL: string = import.meta.env.VITE_TAVRIN_CONTACT_EMAIL || "support@tavrin.app";
