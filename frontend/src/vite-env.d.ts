/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAVRIN_CHECK_HOST?: string;
  readonly VITE_TAVRIN_WEB_HOST?: string;
  readonly VITE_TAVRIN_SITE_LINK?: string;
  readonly VITE_TAVRIN_SUPPORT_PHONE?: string;
  readonly VITE_TAVRIN_CONTACT_EMAIL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
