// Users, access tokens and subscriptions of the local account service, kept in memory and,
// when a data file is given, written to it after every change (atomically, owner-only).
//
// Passwords are stored as scrypt hashes with a salt of their own; access tokens are random
// and only their SHA-256 hashes are kept, so neither the memory image nor the data file
// holds anything a client could present.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { DEMO_DAYS_LEFT, DEMO_PLAN_ID } from './catalog.mjs';

const scrypt = promisify(crypto.scrypt);
const KEY_LEN = 32;
const SCRYPT_PARAMS = { N: 16384, r: 8, p: 1 };
const TOKEN_LIFETIME_MS = 30 * 86_400_000;
const DAY_MS = 86_400_000;

export const DEFAULT_DEMO = Object.freeze({
  email: 'demo@tavrisol.app',
  password: 'tavrisol-demo',
  username: 'demo',
});

export async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = await scrypt(password, salt, KEY_LEN, SCRYPT_PARAMS);
  return { algo: 'scrypt', ...SCRYPT_PARAMS, salt: salt.toString('base64'), hash: hash.toString('base64') };
}

export async function verifyPassword(password, stored) {
  const salt = Buffer.from(stored.salt, 'base64');
  const expected = Buffer.from(stored.hash, 'base64');
  const actual = await scrypt(password, salt, expected.length,
    { N: stored.N, r: stored.r, p: stored.p });
  return crypto.timingSafeEqual(actual, expected);
}

// Checking a password for an unknown e-mail costs the same as for a known one.
let dummyHash = null;
async function burnPasswordCheck(password) {
  dummyHash ??= await hashPassword(crypto.randomBytes(12).toString('hex'));
  await verifyPassword(password, dummyHash);
}

const tokenHash = (token) => crypto.createHash('sha256').update(token).digest('hex');

export class Store {
  constructor({ dataFile = null, demo = DEFAULT_DEMO, now = () => Date.now() } = {}) {
    this.dataFile = dataFile;
    this.demo = demo;
    this.now = now;
    this.users = [];
    this.tokens = new Map(); // sha256(token) -> { user_id, expires_at }
    this.nextId = 1;
  }

  async init() {
    if (this.dataFile && fs.existsSync(this.dataFile)) {
      this.load();
    }
    if (!this.findByEmail(this.demo.email)) {
      await this.seedDemo();
    }
  }

  load() {
    let data;
    try {
      data = JSON.parse(fs.readFileSync(this.dataFile, 'utf8'));
    } catch (err) {
      // Refuse to start rather than overwrite a file that could not be read.
      throw new Error(`cannot read data file ${this.dataFile}: ${err.message}`);
    }
    if (!data || !Array.isArray(data.users)) {
      throw new Error(`data file ${this.dataFile} has no user list`);
    }
    this.users = data.users;
    this.nextId = Math.max(0, ...this.users.map((u) => u.id)) + 1;
    this.tokens = new Map((data.tokens ?? []).map((t) => [t.hash, { user_id: t.user_id, expires_at: t.expires_at }]));
  }

  save() {
    if (!this.dataFile) return;
    const data = {
      version: 1,
      users: this.users,
      tokens: [...this.tokens].map(([hash, t]) => ({ hash, ...t })),
    };
    const dir = path.dirname(path.resolve(this.dataFile));
    fs.mkdirSync(dir, { recursive: true });
    const tmp = `${this.dataFile}.tmp-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
    fs.writeFileSync(tmp, JSON.stringify(data, null, 2) + '\n', { mode: 0o600 });
    fs.renameSync(tmp, this.dataFile);
  }

  async seedDemo() {
    // The demo e-mail may be set from outside while the stored accounts already use the
    // user name: take the next free one (demo2, demo3, ...).
    let username = this.demo.username;
    for (let n = 2; this.findByUsername(username); n++) username = `${this.demo.username}${n}`;
    const user = await this.createUser({ email: this.demo.email, username, password: this.demo.password });
    user.subscription = {
      plan_id: DEMO_PLAN_ID,
      started_at: new Date(this.now()).toISOString(),
      expires_at: new Date(this.now() + DEMO_DAYS_LEFT * DAY_MS).toISOString(),
    };
    this.save();
    return user;
  }

  async reset() {
    this.users = [];
    this.tokens.clear();
    this.nextId = 1;
    await this.seedDemo();
  }

  findByEmail(email) {
    const key = normalizeEmail(email);
    return this.users.find((u) => u.email === key) ?? null;
  }

  findByUsername(username) {
    const key = username.toLowerCase();
    return this.users.find((u) => u.username.toLowerCase() === key) ?? null;
  }

  findBySubToken(subToken) {
    if (typeof subToken !== 'string' || subToken.length === 0) return null;
    const wanted = Buffer.from(subToken);
    return this.users.find((u) => {
      const have = Buffer.from(u.sub_token);
      return have.length === wanted.length && crypto.timingSafeEqual(have, wanted);
    }) ?? null;
  }

  userById(id) {
    return this.users.find((u) => u.id === id) ?? null;
  }

  // Creates the account; the caller has validated the fields. Returns null when the e-mail or
  // the user name is taken (checked again after hashing, which yields to other requests).
  async createUser({ email, username, password }) {
    const password_hash = await hashPassword(password);
    if (this.findByEmail(email) || this.findByUsername(username)) return null;
    const user = {
      id: this.nextId++,
      email: normalizeEmail(email),
      username,
      password_hash,
      sub_token: crypto.randomBytes(18).toString('base64url'),
      created_at: new Date(this.now()).toISOString(),
      subscription: null,
      promo_codes_used: [],
      trial_used: false,
    };
    this.users.push(user);
    this.save();
    return user;
  }

  async checkLogin(email, password) {
    const user = this.findByEmail(email);
    if (!user) {
      await burnPasswordCheck(password);
      return null;
    }
    return (await verifyPassword(password, user.password_hash)) ? user : null;
  }

  issueToken(user) {
    const token = crypto.randomBytes(32).toString('base64url');
    this.tokens.set(tokenHash(token), { user_id: user.id, expires_at: this.now() + TOKEN_LIFETIME_MS });
    this.save();
    return token;
  }

  userForToken(token) {
    const entry = this.tokens.get(tokenHash(token));
    if (!entry) return null;
    if (entry.expires_at <= this.now()) {
      this.tokens.delete(tokenHash(token));
      this.save();
      return null;
    }
    return this.userById(entry.user_id);
  }

  hasActiveSubscription(user) {
    return Boolean(user.subscription) && Date.parse(user.subscription.expires_at) > this.now();
  }

  // Adds days on the given plan: from the end of the running subscription when it is on the
  // same plan, from now otherwise (a new or changed plan starts today).
  extendSubscription(user, days, planId) {
    const now = this.now();
    const samePlan = this.hasActiveSubscription(user) && user.subscription.plan_id === planId;
    const from = samePlan ? Date.parse(user.subscription.expires_at) : now;
    user.subscription = {
      plan_id: planId,
      started_at: samePlan ? user.subscription.started_at : new Date(now).toISOString(),
      expires_at: new Date(from + days * DAY_MS).toISOString(),
    };
    this.save();
    return user.subscription;
  }

  setSubscription(user, subscription) {
    user.subscription = subscription;
    this.save();
  }

  markChanged() {
    this.save();
  }
}

export function normalizeEmail(email) {
  return String(email).trim().toLowerCase();
}
