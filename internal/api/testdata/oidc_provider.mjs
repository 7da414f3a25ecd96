// An OpenID provider on loopback for the login tests, built on the npm package
// oidc-provider. Usage:
//   node oidc_provider.mjs <port> <kid> <redirect_uri> <accounts.json>
// The login page is replaced by two plain endpoints a scripted browser calls:
//   GET /interaction/<uid>/login?account=<id>   signs the account in and grants the scopes
//   GET /interaction/<uid>/abort                 the user refuses (error=access_denied)
// GET /_test/jwks_hits answers how often the key set was fetched.
// Each start makes a fresh RSA key under the given key ID, so a restart with another
// ID is a key rotation.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.OIDC_PROVIDER_MODULES + '/');
const { default: Provider } = await import(require.resolve('oidc-provider'));

const [port, kid, redirectURI, accountsFile] = process.argv.slice(2);
const accounts = JSON.parse(fs.readFileSync(accountsFile, 'utf8'));
const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const jwk = { ...privateKey.export({ format: 'jwk' }), kid, alg: 'RS256', use: 'sig' };
const issuer = `http://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: 'lantix-test',
    client_secret: 'lantix-test-client-secret',
    redirect_uris: [redirectURI],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  jwks: { keys: [jwk] },
  cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
  scopes: ['openid', 'email', 'profile', 'groups'],
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'], groups: ['groups'] },
  conformIdTokenClaims: false,
  pkce: { required: () => true, methods: ['S256'] },
  features: { devInteractions: { enabled: false }, userinfo: { enabled: true } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  async findAccount(ctx, id) {
    const a = accounts[id];
    if (!a) return undefined;
    return {
      accountId: id,
      async claims(use) {
        // "userinfo_groups" stands in for a provider that lists groups only there.
        const groups = use === 'userinfo' && a.userinfo_groups ? a.userinfo_groups : a.groups;
        return { sub: id, email: a.email, email_verified: a.email_verified, name: a.name, groups };
      },
    };
  },
});

let jwksHits = 0;
const handle = provider.callback();
const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, issuer);
  if (url.pathname === '/jwks') jwksHits++;
  if (url.pathname === '/_test/jwks_hits') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ hits: jwksHits }));
    return;
  }
  const m = url.pathname.match(/^\/interaction\/([^/]+)(?:\/(login|abort))?$/);
  if (!m) return handle(req, res);
  try {
    const details = await provider.interactionDetails(req, res);
    if (!m[2]) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ uid: details.uid, prompt: details.prompt.name }));
      return;
    }
    if (m[2] === 'abort') {
      await provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'user refused' });
      return;
    }
    const accountId = url.searchParams.get('account');
    const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope);
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { login: { accountId }, consent: { grantId } },
      { mergeWithLastSubmission: false });
  } catch (e) {
    res.statusCode = 400;
    res.end(String(e));
  }
});
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${issuer}`));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
