// Components are rendered here without their lazy routes, so every screen's texts are added up front.
import { loadAllTexts } from "../../src/shell/screenTexts";

await loadAllTexts();
