// Stands in for the icon set's per-icon import map: the generated-UI icons come from one chunk instead of
// one script file per icon (every script file of the export is listed in the page's policy).
import { icons } from "lucide-react";
import type { ComponentType } from "react";

const kebab = (name: string) =>
  name
    .replace(/([a-z0-9])([A-Z])/g, "$1-$2")
    .replace(/([A-Za-z])(\d)/g, "$1-$2")
    .toLowerCase();

const map: Record<string, () => Promise<{ default: ComponentType }>> = {};
for (const [name, icon] of Object.entries(icons)) {
  const load = () => Promise.resolve({ default: icon as ComponentType });
  map[kebab(name)] ??= load;
}
export default map;
