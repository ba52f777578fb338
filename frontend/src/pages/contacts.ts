import { CONTACT_EMAIL, SITE_LINK, SUPPORT_PHONE } from "../config";

/** The host (and port) of a web address, for showing it; the text itself when it is no address. */
export function siteDomain(link: string): string {
  try {
    return new URL(link).host || link;
  } catch {
    return link;
  }
}

/** WhatsApp's send-message link to a number, given in international form without "+". */
export function whatsAppLink(phone: string): string {
  return `https://api.whatsapp.com/send?phone=${encodeURIComponent(phone)}`;
}

export const CONTACTS = {
  site: { text: siteDomain(SITE_LINK), link: SITE_LINK },
  whatsApp: { text: "ارسال پیام در واتس اپ", link: whatsAppLink(SUPPORT_PHONE) },
  email: { text: CONTACT_EMAIL, link: `mailto:${CONTACT_EMAIL}` },
};
