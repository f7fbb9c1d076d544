// Schemas are checked without compiling code at run time: the page's policy admits no eval, and zod's
// probe for it would show up as a policy violation.
import { z } from "zod/v4";

z.config({ jitless: true });
