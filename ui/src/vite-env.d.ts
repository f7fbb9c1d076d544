/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_MZ_DEV_USER_ID?: string;
  readonly VITE_MZ_API_MODE?: string;
  readonly VITE_MZ_DIAG_UPLOAD_HOST?: string;
  readonly VITE_MZ_DIAG_UPLOAD_TOKEN?: string;
  readonly VITE_MZ_SITE_URL?: string;
  readonly VITE_MZ_KOVAAK_STORE_URL?: string;
}
