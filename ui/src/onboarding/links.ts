import { openExternalUrl } from "../platform/bridge";
import { logFrontendError } from "../services/frontendLog";
import { isSafeProviderUrl } from "../providers/formRules";

/** Opens a link handed over by a provider or the member service; only https links are opened. */
export async function openProviderUrl(url: unknown): Promise<boolean> {
  if (!isSafeProviderUrl(url)) {
    logFrontendError("onboarding", "refused to open a provider link that is not https");
    return false;
  }
  try {
    await openExternalUrl(url);
    return true;
  } catch {
    return false;
  }
}
