// The README's day-one jobs through a client generated from the document the api
// serves: its types by openapi-typescript (./api.d.ts, made from the document just
// before this is compiled), its calls by openapi-fetch. It signs in as the document
// says: a session cookie only to make an API key, then the key alone (X-API-Key). Every
// answer is read as its generated type (tsc checks this file against them) and checked
// at run time against the schema of its operation in the same document, then against
// what the day-one blocks expect of the small topology it seeds through the store.
//
// Environment: CLIENT_BASE (http://127.0.0.1:PORT), CLIENT_DOCUMENT (the served
// document, as saved), CLIENT_ADMIN_PASSWORD (the initial one), CLIENT_DB_URL (psql).
// Prints one line per job and "client passed" when every check held.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

import createClient from "openapi-fetch";

import type { components, paths } from "./api.js";

type Schemas = components["schemas"];
type JSONSchema = { [key: string]: unknown };

function env(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(name + " is not set");
  return v;
}

const base = env("CLIENT_BASE");
const doc = JSON.parse(readFileSync(env("CLIENT_DOCUMENT"), "utf8")) as {
  paths: Record<string, Record<string, { responses: Record<string, { content?: Record<string, { schema: JSONSchema }> }> }>>;
  components: { schemas: Record<string, JSONSchema> };
};
let failures = 0;
let checked = 0;  // answers checked against the document

// "ok: <what>" when no check failed since `since` (the count of failures then).
function passed(what: string, since: number): void {
  if (failures === since) console.log("ok: " + what);
}

function check(ok: boolean, what: string): void {
  if (ok) return;
  failures++;
  console.log("FAIL: " + what);
}

// ---- run-time shapes: an answer against its operation's schema in the document ----

function typeOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  if (typeof v === "number") return Number.isInteger(v) ? "integer" : "number";
  return typeof v;
}

// The places where `v` breaks `schema` (types, required members, valid values, array
// items, members described by properties or additionalProperties; $ref, allOf, oneOf
// and anyOf followed), as "at: why" texts.
function problems(v: unknown, schema: JSONSchema, at: string, depth = 0): string[] {
  if (depth > 64) return [];
  if (typeof schema.$ref === "string") {
    const name = schema.$ref.slice(schema.$ref.lastIndexOf("/") + 1);
    const target = doc.components.schemas[name];
    if (!target) return [at + ": refers to a missing component " + name];
    return problems(v, target, at, depth + 1);
  }
  const out: string[] = [];
  for (const part of (schema.allOf as JSONSchema[] | undefined) ?? []) out.push(...problems(v, part, at, depth + 1));
  for (const key of ["oneOf", "anyOf"]) {
    const parts = schema[key] as JSONSchema[] | undefined;
    if (!parts) continue;
    const fits = parts.map((p) => problems(v, p, at, depth + 1));
    if (!fits.some((f) => f.length === 0)) out.push(at + ": fits none of " + key + " (" + fits.map((f) => f[0]).join("; ") + ")");
  }
  if (schema.type !== undefined) {
    const types = Array.isArray(schema.type) ? (schema.type as string[]) : [schema.type as string];
    const t = typeOf(v);
    if (!types.includes(t) && !(t === "integer" && types.includes("number"))) {
      out.push(at + ": is " + t + ", the document says " + types.join("|"));
      return out;
    }
  }
  if (Array.isArray(schema.enum) && !schema.enum.includes(v)) out.push(at + ": " + JSON.stringify(v) + " is not one of " + JSON.stringify(schema.enum));
  if ("const" in schema && schema.const !== v) out.push(at + ": " + JSON.stringify(v) + " is not " + JSON.stringify(schema.const));
  if (Array.isArray(v) && schema.items && typeof schema.items === "object") {
    v.forEach((item, i) => out.push(...problems(item, schema.items as JSONSchema, at + "[" + i + "]", depth + 1)));
  }
  if (typeOf(v) === "object") {
    const obj = v as Record<string, unknown>;
    for (const r of (schema.required as string[] | undefined) ?? []) if (!(r in obj)) out.push(at + ": has no " + r);
    const props = (schema.properties as Record<string, JSONSchema> | undefined) ?? {};
    for (const [k, member] of Object.entries(obj)) {
      if (k in props) out.push(...problems(member, props[k], at + "." + k, depth + 1));
      else if (schema.additionalProperties === false) out.push(at + ": has " + k + ", which the document does not describe");
      else if (schema.additionalProperties && typeof schema.additionalProperties === "object")
        out.push(...problems(member, schema.additionalProperties as JSONSchema, at + "." + k, depth + 1));
    }
  }
  return out;
}

// The answer of `method path` (a pattern of the document) with its status, checked
// against the document: the value itself, typed by the caller.
function answer<T>(method: string, path: string, r: { data?: T; error?: unknown; response: Response }): T {
  const status = String(r.response.status);
  const op = doc.paths[path]?.[method.toLowerCase()];
  if (r.data === undefined || !r.response.ok) {
    throw new Error(method + " " + path + " answered " + status + ": " + JSON.stringify(r.error).slice(0, 400));
  }
  const schema = op?.responses[status]?.content?.["application/json"]?.schema;
  check(schema !== undefined, method + " " + path + ": the document describes no JSON answer for " + status);
  if (schema) {
    checked++;
    const found = problems(r.data, schema, "$");
    check(found.length === 0, method + " " + path + " " + status + " does not fit the document: " + found.slice(0, 5).join("; "));
  }
  return r.data;
}

function psql(sql: string): string {
  return execFileSync("psql", [env("CLIENT_DB_URL"), "-v", "ON_ERROR_STOP=1", "-Atqc", sql], { encoding: "utf8" }).trim();
}

function sameList(a: unknown[], b: unknown[]): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function main(): Promise<void> {
  const baseUrl = base + "/api/v1";

  // ---- signing in: a session only to make the key ----
  const anon = createClient<paths>({ baseUrl });
  let password = env("CLIENT_ADMIN_PASSWORD");
  type LoginAnswer = paths["/auth/login"]["post"]["responses"][200]["content"]["application/json"];
  const login = async (): Promise<{ cookie: string; body: LoginAnswer }> => {
    const r = await anon.POST("/auth/login", { body: { username: "admin", password } });
    const body = answer("POST", "/auth/login", r);
    const session = r.response.headers.getSetCookie().find((c) => c.startsWith("lantix_access="));
    if (!session) throw new Error("the login set no lantix_access cookie");
    return { cookie: session.split(";")[0], body };
  };
  let session = await login();
  if (session.body.force_password_change) {
    const changed = "Client-Adm1n-changed!";
    const r = await anon.PUT("/auth/password", {
      body: { current_password: password, new_password: changed },
      headers: { Cookie: session.cookie },
    });
    answer("PUT", "/auth/password", r);
    password = changed;
    session = await login();
  }
  check(session.body.user?.role === "admin", "the login answers the admin account");
  const made = answer(
    "POST",
    "/api-keys",
    await anon.POST("/api-keys", { body: { name: "day-one-client", role: "engineer" }, headers: { Cookie: session.cookie } }),
  );
  const key: string = made.key;
  check(made.api_key.role === "engineer", "the key has the role asked for");
  passed("signed in and made an API key", 0);

  // From here on only the key signs the calls.
  const api = createClient<paths>({ baseUrl, headers: { "X-API-Key": key } });
  const refused = await createClient<paths>({ baseUrl }).GET("/devices", {});
  check(refused.response.status === 401, "a call without the key is refused (" + refused.response.status + ")");

  // ---- the hierarchy the topology belongs to, through the API ----
  const net = answer("POST", "/networks", await api.POST("/networks", { body: { name: "day-one" } }));
  const as = answer(
    "POST",
    "/networks/{networkID}/autonomous-systems",
    await api.POST("/networks/{networkID}/autonomous-systems", {
      params: { path: { networkID: net.id } },
      body: { asn: 65010, name: "day-one" },
    }),
  );
  const rd = answer(
    "POST",
    "/networks/{networkID}/autonomous-systems/{asID}/routing-domains",
    await api.POST("/networks/{networkID}/autonomous-systems/{asID}/routing-domains", {
      params: { path: { networkID: net.id, asID: as.id } },
      body: { name: "core" },
    }),
  );
  const pi = answer(
    "POST",
    "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
    await api.POST("/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances", {
      params: { path: { networkID: net.id, asID: as.id, rdID: rd.id } },
      body: { protocol: "ospfv2", process_id: "1" },
    }),
  );
  const area = answer(
    "POST",
    "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
    await api.POST("/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas", {
      params: { path: { networkID: net.id, asID: as.id, rdID: rd.id, piID: pi.id } },
      body: { area_id: "0.0.0.0" },
    }),
  );
  const area_id: string = area.id;

  // ---- what a collector would store: the line r1 - r2 - r3, every link cost 10 ----
  const rid = (n: number): string => "10.78.0." + n;
  const dev: Record<number, string> = {};
  for (const n of [1, 2, 3]) {
    dev[n] = psql(`INSERT INTO device (router_id, hostname) VALUES ('${rid(n)}', 'day-one-r${n}') RETURNING id`);
    psql(`INSERT INTO device_area_membership (device_id, area_id) VALUES ('${dev[n]}', '${area_id}')`);
    psql(`INSERT INTO stub_network (network, device_id, cost, area_id) VALUES ('${rid(n)}/32', '${dev[n]}', 0, '${area_id}')`);
  }
  // One row per adjacency, its cost each way, as the engine stores a point-to-point link.
  for (const [a, b] of [[1, 2], [2, 3]]) {
    const ia = psql(`INSERT INTO interface (device_id, name, ip_address) VALUES ('${dev[a]}', 'to-r${b}', '10.78.${a}${b}.${a}') RETURNING id`);
    const ib = psql(`INSERT INTO interface (device_id, name, ip_address) VALUES ('${dev[b]}', 'to-r${a}', '10.78.${a}${b}.${b}') RETURNING id`);
    psql(
      "INSERT INTO link (source_device_id, destination_device_id, source_interface_id, destination_interface_id, " +
        `cost_forward, cost_reverse, link_type, area_id) VALUES ('${dev[a]}', '${dev[b]}', '${ia}', '${ib}', 10, 10, 'point-to-point', '${area_id}')`,
    );
  }

  // ---- list the devices and the links ----
  let since = failures;
  const devices: Schemas["DevicePage"] = answer("GET", "/devices", await api.GET("/devices", { params: { query: { area_id } } }));
  const routers = devices.data.map((d: Schemas["Device"]) => d.router_id).sort();
  check(devices.total === 3 && sameList(routers, [rid(1), rid(2), rid(3)]), "the devices are r1, r2, r3: " + JSON.stringify(routers));
  const links: Schemas["LinkPage"] = answer("GET", "/links", await api.GET("/links", { params: { query: { area_id } } }));
  const ids = new Set(Object.values(dev));
  check(
    links.data.length > 0 && links.data.every((l: Schemas["Link"]) => ids.has(l.source_device_id) && ids.has(l.destination_device_id ?? "")),
    "the links join the lab's devices: " + JSON.stringify(links.data.map((l) => [l.source_device_id, l.destination_device_id])),
  );
  passed(`${devices.total} devices, ${links.total} links`, since);

  // ---- search: a device's ID from its router ID ----
  since = failures;
  const idOf = async (router: string): Promise<string> => {
    const found = answer("GET", "/search", await api.GET("/search", { params: { query: { q: router } } }));
    return found.devices.find((d) => d.router_id === router)?.id ?? "";
  };
  const R1 = await idOf(rid(1)), R2 = await idOf(rid(2)), R3 = await idOf(rid(3));
  check(R1 === dev[1] && R2 === dev[2] && R3 === dev[3], "the search finds each router's device ID");
  passed("search", since);

  // ---- the path r1 -> r3 ----
  since = failures;
  const path = answer(
    "GET",
    "/topology/path",
    await api.GET("/topology/path", { params: { query: { area_id, source: R1, destination: R3 } } }),
  );
  const hops = (path.forward_path?.hops ?? []).map((h) => h.router_id);
  check(sameList(hops, [rid(1), rid(2), rid(3)]) && path.forward_path?.total_cost === 20,
        "the path r1 -> r3 goes over r2 at cost 20: " + JSON.stringify({ hops, cost: path.forward_path?.total_cost }));
  passed("path " + hops.join(" "), since);

  // ---- r1's routing table ----
  since = failures;
  const rib = answer(
    "GET",
    "/devices/{deviceID}/rib",
    await api.GET("/devices/{deviceID}/rib", { params: { path: { deviceID: R1 }, query: { area_id } } }),
  );
  const to3 = rib.routes.find((r) => r.prefix === rid(3) + "/32");
  check(to3 !== undefined && to3.type === "O" && to3.metric === 20 && (to3.next_hops ?? []).length === 1,
        "r1 reaches r3's loopback at metric 20 over one next hop: " + JSON.stringify(to3));
  passed("rib " + JSON.stringify(to3), since);

  // ---- what-if: r2 - r3 fails; then with a hypothetical r1 - r3 link beside it ----
  since = failures;
  const tree = answer("GET", "/hierarchy/tree", await api.GET("/hierarchy/tree", {}));
  const pi_id = tree.networks
    .filter((n) => n.name === "day-one")
    .flatMap((n) => n.autonomous_systems.flatMap((a) => a.routing_domains.flatMap((d) => d.protocol_instances.map((p) => p.id))))[0];
  check(pi_id === pi.id, "the hierarchy tree holds the protocol instance");
  const r2r3 = answer(
    "GET",
    "/topology/path",
    await api.GET("/topology/path", { params: { query: { area_id, source: R2, destination: R3 } } }),
  );
  const link_id = r2r3.forward_path?.hops[1]?.link_id ?? "";
  const cut = answer(
    "POST",
    "/simulation/evaluate",
    await api.POST("/simulation/evaluate", { body: { pi_id, mutations: [{ type: "link_failure", link_id }] } }),
  );
  const isolated = cut.isolated_devices.map((d) => d.router_id).sort();
  check(sameList(isolated, [rid(3)]), "failing r2 - r3 cuts r3 off: " + JSON.stringify(isolated));
  const bypass = answer(
    "POST",
    "/simulation/evaluate",
    await api.POST("/simulation/evaluate", {
      body: {
        pi_id,
        mutations: [
          { type: "link_failure", link_id },
          { type: "hypothetical_link", area_id, source_device_id: R1, target_device_id: R3, cost_forward: 30, cost_reverse: 30 },
        ],
      },
    }),
  );
  const r1r3 = bypass.path_changes.find((c) => sameList([c.source_device_id, c.dest_device_id].sort(), [R1, R3].sort()));
  check(bypass.isolated_devices.length === 0 && r1r3?.after_cost === 30,
        "a hypothetical r1 - r3 link keeps everyone reachable, r1 and r3 30 apart: " + JSON.stringify(r1r3));
  passed("what-if", since);

  // ---- the single points of failure ----
  since = failures;
  const spof = answer("GET", "/diagnostics/spof", await api.GET("/diagnostics/spof", { params: { query: { area_id } } }));
  const points = spof.articulation_points.map((p) => p.router_id);
  check(sameList(points, [rid(2)]) && spof.summary.bridge_links === 2,
        "r2 and both links are single points of failure: " + JSON.stringify({ points, links: spof.summary.bridge_links }));
  passed("spof", since);
}

main().then(
  () => {
    if (failures > 0) {
      console.log(failures + " checks failed");
      process.exit(1);
    }
    console.log(checked + " answers fit the document's schemas");
    console.log("client passed");
  },
  (err: unknown) => {
    console.log("FAIL: " + (err instanceof Error ? err.stack ?? err.message : String(err)));
    process.exit(1);
  },
);
