-- Tables the korvo API expects to find in its database.
-- Load into an existing database: mariadb <name> < db/schema.sql
-- The server's own tables (sessions and the mail outbox, at the end) are
-- created by the server at start when its database user may create tables;
-- for a user that may not, load them from here first.
-- Case-insensitive collation: language codes match in any letter case.

SET NAMES utf8mb4;

-- Languages of the interface and of e-mails. A row with deleted_at set is
-- treated as absent.
CREATE TABLE IF NOT EXISTS korvo_language (
  id                BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  created_at        DATETIME        NOT NULL,
  updated_at        DATETIME        NULL DEFAULT NULL,
  deleted_at        DATETIME        NULL DEFAULT NULL,
  name              VARCHAR(128)    NOT NULL,
  iso_code          VARCHAR(2)      NOT NULL,
  lang_code         VARCHAR(5)      NOT NULL,
  date_format       VARCHAR(32)     NOT NULL,
  date_format_short VARCHAR(32)     NOT NULL,
  rtl               TINYINT(1)      NOT NULL DEFAULT 0,
  is_default        TINYINT(1)      NOT NULL DEFAULT 0 COMMENT 'there should be only one default language',
  active            TINYINT(1)      NOT NULL DEFAULT 1,
  flag              VARCHAR(16)     NOT NULL,
  PRIMARY KEY (id),
  KEY idx_language_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Named areas of translations; the server's own texts are in "Backend".
CREATE TABLE IF NOT EXISTS korvo_scopes (
  id   BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(255)    NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_scopes_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Groups of texts inside a scope, such as "email" or "error".
CREATE TABLE IF NOT EXISTS korvo_components (
  id   BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(255)    NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_components_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One text per language, scope, component and key; a null data is read as
-- the empty text. The foreign keys keep referenced rows from being deleted
-- or renumbered.
CREATE TABLE IF NOT EXISTS korvo_translations (
  lang_id      BIGINT UNSIGNED NOT NULL,
  scope_id     BIGINT UNSIGNED NOT NULL,
  component_id BIGINT UNSIGNED NOT NULL,
  `key`        VARCHAR(255)    NOT NULL,
  data         LONGTEXT        NULL DEFAULT NULL,
  PRIMARY KEY (lang_id, scope_id, component_id, `key`),
  KEY idx_translations_scope_id (scope_id),
  KEY idx_translations_component_id (component_id),
  CONSTRAINT fk_translations_lang FOREIGN KEY (lang_id)
    REFERENCES korvo_language (id) ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT fk_translations_scope FOREIGN KEY (scope_id)
    REFERENCES korvo_scopes (id) ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT fk_translations_component FOREIGN KEY (component_id)
    REFERENCES korvo_components (id) ON UPDATE RESTRICT ON DELETE RESTRICT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- User accounts. A row with deleted_at set is invisible to the service; the
-- unique e-mail index still covers it. Tokens are stored as SHA-256 digests.
CREATE TABLE IF NOT EXISTS korvo_customers (
  id                          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  email                       VARCHAR(255)    NOT NULL,
  password                    VARCHAR(255)    NULL DEFAULT NULL,
  first_name                  VARCHAR(100)    NULL DEFAULT NULL,
  last_name                   VARCHAR(100)    NULL DEFAULT NULL,
  role                        VARCHAR(20)     NULL DEFAULT 'user',
  provider                    VARCHAR(20)     NULL DEFAULT 'local',
  provider_id                 VARCHAR(255)    NULL DEFAULT NULL,
  avatar_url                  VARCHAR(500)    NULL DEFAULT NULL,
  is_active                   TINYINT(1)      NULL DEFAULT 1,
  email_verified              TINYINT(1)      NULL DEFAULT 0,
  email_verification_token    VARCHAR(255)    NULL DEFAULT NULL,
  email_verification_expires  DATETIME(3)     NULL DEFAULT NULL,
  password_reset_token        VARCHAR(255)    NULL DEFAULT NULL,
  password_reset_expires      DATETIME(3)     NULL DEFAULT NULL,
  last_password_reset_request DATETIME(3)     NULL DEFAULT NULL,
  last_login_at               DATETIME(3)     NULL DEFAULT NULL,
  lang                        VARCHAR(10)     NULL DEFAULT 'en',
  created_at                  DATETIME(3)     NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  updated_at                  DATETIME(3)     NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  deleted_at                  DATETIME(3)     NULL DEFAULT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY idx_korvo_customers_email (email),
  KEY idx_korvo_customers_deleted_at (deleted_at),
  -- registration completion and password reset look accounts up by digest
  KEY idx_korvo_customers_email_verification_token (email_verification_token),
  KEY idx_korvo_customers_password_reset_token (password_reset_token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The shop's language-dependent product texts, one row per product, shop
-- and language. Owned by the shop: the service only reads, inserts missing
-- rows and updates columns.
CREATE TABLE IF NOT EXISTS ps_product_lang (
  id_product         BIGINT UNSIGNED NOT NULL,
  id_shop            BIGINT UNSIGNED NOT NULL,
  id_lang            BIGINT UNSIGNED NOT NULL,
  description        LONGTEXT        NULL DEFAULT NULL,
  description_short  LONGTEXT        NULL DEFAULT NULL,
  link_rewrite       VARCHAR(128)    NOT NULL,
  meta_description   VARCHAR(512)    NULL DEFAULT NULL,
  meta_keywords      VARCHAR(255)    NULL DEFAULT NULL,
  meta_title         VARCHAR(128)    NULL DEFAULT NULL,
  name               VARCHAR(128)    NOT NULL,
  available_now      VARCHAR(255)    NULL DEFAULT NULL,
  available_later    VARCHAR(255)    NULL DEFAULT NULL,
  delivery_in_stock  VARCHAR(255)    NULL DEFAULT NULL,
  delivery_out_stock VARCHAR(255)    NULL DEFAULT NULL,
  `usage`            LONGTEXT        NULL DEFAULT NULL,
  PRIMARY KEY (id_product, id_shop, id_lang)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The server's own tables. It creates them, or brings older ones up to date,
-- at start; a table that is already up to date is only read, so a database
-- user without CREATE and ALTER can use the tables made here. Times compared
-- between instances are UTC.

-- Refresh tokens (SHA-256 digests only), each in a family: one sign-in and
-- every token rotated from it.
CREATE TABLE IF NOT EXISTS korvo_refresh_tokens (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  customer_id BIGINT UNSIGNED NOT NULL,
  token_hash  VARCHAR(64)     NOT NULL,
  expires_at  DATETIME(3)     NOT NULL,
  created_at  DATETIME(3)     NULL DEFAULT NULL,
  family_id   BIGINT UNSIGNED NOT NULL DEFAULT 0,
  rotated_at  DATETIME(3)     NULL DEFAULT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY idx_korvo_refresh_tokens_token_hash (token_hash),
  KEY idx_korvo_refresh_tokens_customer_id (customer_id),
  KEY idx_korvo_refresh_tokens_family_id (family_id),
  KEY idx_korvo_refresh_tokens_expires_at (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS korvo_refresh_families (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  customer_id BIGINT UNSIGNED NOT NULL,
  epoch       BIGINT UNSIGNED NOT NULL,
  created_at  DATETIME(3)     NOT NULL,
  revoked_at  DATETIME(3)     NULL DEFAULT NULL,
  PRIMARY KEY (id),
  KEY idx_korvo_refresh_families_customer_id (customer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- A password reset moves its account's epoch on, ending every family
-- started under an earlier one.
CREATE TABLE IF NOT EXISTS korvo_session_epochs (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  customer_id BIGINT UNSIGNED NOT NULL,
  epoch       BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY idx_korvo_session_epochs_customer_id (customer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Pending mail, sealed (AES-256-GCM): when it is next due, its deadline,
-- the attempts made and the claim of the sender that holds it.
CREATE TABLE IF NOT EXISTS korvo_mail_outbox (
  id         BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  sealed     MEDIUMTEXT      NOT NULL,
  due_at     DATETIME(3)     NOT NULL,
  deadline   DATETIME(3)     NOT NULL,
  attempts   INT UNSIGNED    NOT NULL DEFAULT 0,
  claim      VARCHAR(32)     NULL DEFAULT NULL,
  created_at DATETIME(3)     NULL DEFAULT NULL,
  PRIMARY KEY (id),
  KEY idx_korvo_mail_outbox_due_at (due_at),
  KEY idx_korvo_mail_outbox_claim (claim)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Earlier versions of the shop's product texts, one row per save through
-- this server that changed a text: the changed fields' names and their
-- earlier values (a JSON object), the account that saved and when (UTC).
-- Changes the shop makes outside this server leave no row here.
CREATE TABLE IF NOT EXISTS korvo_product_revisions (
  id         BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_product BIGINT UNSIGNED NOT NULL,
  id_shop    BIGINT UNSIGNED NOT NULL,
  id_lang    BIGINT UNSIGNED NOT NULL,
  account_id BIGINT UNSIGNED NULL DEFAULT NULL,
  saved_at   DATETIME(3)     NOT NULL,
  fields     VARCHAR(255)    NOT NULL,
  texts      LONGTEXT        NOT NULL,
  PRIMARY KEY (id),
  KEY idx_korvo_product_revisions_text (id_product, id_shop, id_lang, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
