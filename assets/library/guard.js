// The desk's guard of presses on the side panel's pages: one press, one act
// (a second click of a double click presses nothing drawn meanwhile).
import { installPressGuard } from "/library/_assets/press.js";

installPressGuard(window);
