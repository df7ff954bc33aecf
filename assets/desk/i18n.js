// The desk's texts in its five languages, the choice of language, and the
// filling of elements that name their texts in data-i attributes.

export const LANGS = ["en", "zh", "zh-hant", "es", "pt"];

// key → [en, zh, zh-hant, es, pt]. "{name}" and the like are placeholders.
export const TEXTS = {
  rail_label: ["Views", "视图", "檢視", "Vistas", "Telas"],
  view_apps: ["Apps", "应用", "應用程式", "Apps", "Apps"],
  view_all: ["All apps", "全部应用", "所有應用程式", "Todas las apps", "Todos os apps"],
  view_gallery: ["Gallery", "应用市场", "應用市集", "Galería", "Galeria"],
  view_teams: ["Teams", "团队", "團隊", "Equipos", "Equipes"],
  view_services: ["Services", "服务", "服務", "Servicios", "Serviços"],
  view_public: ["Public address", "公开地址", "公開網址", "Dirección pública", "Endereço público"],
  view_research: ["Research", "研究", "研究", "Investigación", "Pesquisa"],
  view_components: ["Components", "组件", "元件", "Componentes", "Componentes"],
  view_repair: ["Repair", "修复", "修復", "Reparar", "Reparo"],
  view_phone: ["Phone", "手机", "手機", "Teléfono", "Telefone"],
  view_computer: ["This computer", "这台电脑", "這台電腦", "Este equipo", "Este computador"],
  view_log: ["Log", "日志", "日誌", "Registro", "Registro"],
  view_agent: ["Agent", "智能体", "代理程式", "Agente", "Agente"],
  view_ai: ["AI settings", "AI 设置", "AI 設定", "Ajustes de IA", "Configurações de IA"],
  apps_title: ["Your apps", "你的应用", "你的應用程式", "Tus apps", "Seus apps"],
  apps_loading: [
    "Loading your apps…",
    "正在加载你的应用…",
    "正在載入你的應用程式…",
    "Cargando tus apps…",
    "Carregando seus apps…",
  ],
  apps_empty: [
    "No apps yet.",
    "还没有应用。",
    "還沒有應用程式。",
    "Aún no hay apps.",
    "Nenhum app ainda.",
  ],
  apps_empty_hint: [
    "Apps you make or install show here.",
    "你制作或安装的应用会显示在这里。",
    "你製作或安裝的應用程式會顯示在這裡。",
    "Aquí aparecen las apps que creas o instalas.",
    "Os apps que você cria ou instala aparecem aqui.",
  ],
  apps_error: [
    "Your apps could not be loaded: {error}",
    "无法加载你的应用：{error}",
    "無法載入你的應用程式：{error}",
    "No se pudieron cargar tus apps: {error}",
    "Não foi possível carregar seus apps: {error}",
  ],
  apps_not_served: [
    "This page works when Tessary serves it on this computer.",
    "这个页面需要由这台电脑上的 Tessary 提供才能使用。",
    "這個頁面需要由這台電腦上的 Tessary 提供才能使用。",
    "Esta página funciona cuando Tessary la sirve en este equipo.",
    "Esta página funciona quando o Tessary a serve neste computador.",
  ],
  app_missing: [
    "That app is not in Tessary",
    "这个应用不在 Tessary 中",
    "這個應用程式不在 Tessary 中",
    "Esa app no está en Tessary",
    "Esse app não está no Tessary",
  ],
  tabs_label: ["Open apps", "已打开的应用", "已開啟的應用程式", "Apps abiertas", "Apps abertos"],
  tab_close: ["Close {name}", "关闭 {name}", "關閉 {name}", "Cerrar {name}", "Fechar {name}"],
  tab_asleep: [
    "{name} is resting to save memory: click to load it again",
    "为节省内存，{name} 已休眠：点击即可重新加载",
    "為節省記憶體，{name} 已休眠：點一下即可重新載入",
    "{name} está en reposo para ahorrar memoria: haz clic para cargarla de nuevo",
    "{name} está em repouso para economizar memória: clique para carregá-lo de novo",
  ],
  app_reload: ["Reload", "重新加载", "重新載入", "Recargar", "Recarregar"],
  theme_toggle: [
    "Light or dark look",
    "浅色或深色外观",
    "淺色或深色外觀",
    "Aspecto claro u oscuro",
    "Aparência clara ou escura",
  ],
  app_team_only: [
    "A team app opens only its own team's apps",
    "团队应用只能打开本团队的应用",
    "團隊應用程式只能開啟本團隊的應用程式",
    "Una app de equipo solo abre las apps de su propio equipo",
    "Um app de equipe abre apenas os apps da própria equipe",
  ],
  remind_allow_q: [
    "\"{name}\" wants to remind you: {title} ({when}). Allow this app to set reminders on this computer?",
    "“{name}”想提醒你：{title}（{when}）。允许此应用在这台电脑上设置提醒吗？",
    "「{name}」想提醒你：{title}（{when}）。允許此應用程式在這台電腦上設定提醒嗎？",
    "\"{name}\" quiere recordarte: {title} ({when}). ¿Permitir que esta app ponga recordatorios en este equipo?",
    "\"{name}\" quer lembrar você: {title} ({when}). Permitir que este app crie lembretes neste computador?",
  ],
  remind_daily: ["every day at {t}", "每天 {t}", "每天 {t}", "todos los días a las {t}", "todos os dias às {t}"],
  remind_once: ["once, at {t}", "一次，{t}", "一次，{t}", "una vez, el {t}", "uma vez, em {t}"],
  gallery_install_q: [
    "Install {name} from the Gallery?",
    "从应用市场安装 {name}？",
    "從應用市集安裝 {name}？",
    "¿Instalar {name} desde la Galería?",
    "Instalar {name} da Galeria?",
  ],
  gallery_not_here: [
    "That app does not run on a computer yet",
    "这个应用还不能在电脑上运行",
    "這個應用程式還不能在電腦上執行",
    "Esa app todavía no funciona en un ordenador",
    "Esse app ainda não funciona em computador",
  ],
  app_notified: ["{name} has news", "{name} 有新消息", "{name} 有新消息", "{name} tiene novedades", "{name} tem novidades"],
  build_line: [
    "{name} asks for this change. Look it over, then send it.",
    "{name} 请求进行此更改。检查一下，然后发送。",
    "{name} 請求進行此變更。檢查一下，然後送出。",
    "{name} pide este cambio. Revísalo y luego envíalo.",
    "{name} pede esta mudança. Revise e depois envie.",
  ],
  build_new: ["New app", "新应用", "新應用程式", "App nueva", "Novo app"],
  build_new_button: ["New app", "新建应用", "新增應用程式", "Nueva app", "Novo app"],
  build_change: ["Change {name}", "修改 {name}", "修改 {name}", "Cambiar {name}", "Alterar {name}"],
  build_change_button: ["Change this app", "修改这个应用", "修改這個應用程式", "Cambiar esta app", "Alterar este app"],
  build_ph_new: [
    "Say what the app should do, e.g. a water tracker",
    "说说这个应用要做什么，例如：喝水记录",
    "說說這個應用程式要做什麼，例如：喝水紀錄",
    "Di qué debe hacer la app, p. ej. un registro de agua",
    "Diga o que o app deve fazer, p. ex. um controle de água",
  ],
  build_ph_change: [
    "Say what to change",
    "说说要改什么",
    "說說要改什麼",
    "Di qué quieres cambiar",
    "Diga o que quer mudar",
  ],
  build_attach: ["Attach", "附件", "附加檔案", "Adjuntar", "Anexar"],
  build_sketch: ["Sketch", "草图", "草圖", "Boceto", "Esboço"],
  build_stop: ["Stop", "停止", "停止", "Detener", "Parar"],
  build_close: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
  build_unattach: ["Remove {name}", "移除 {name}", "移除 {name}", "Quitar {name}", "Remover {name}"],
  build_say: [
    "Say what the app should do",
    "说说这个应用要做什么",
    "說說這個應用程式要做什麼",
    "Di qué debe hacer la app",
    "Diga o que o app deve fazer",
  ],
  build_too_many: [
    "At most {n} files with one ask",
    "每次最多附加 {n} 个文件",
    "每次最多附加 {n} 個檔案",
    "Como máximo {n} archivos por petición",
    "No máximo {n} arquivos por pedido",
  ],
  build_too_large: [
    "{name} is too large (4 MB at most)",
    "{name} 太大了（最多 4 MB）",
    "{name} 太大了（最多 4 MB）",
    "{name} es demasiado grande (4 MB como máximo)",
    "{name} é grande demais (no máximo 4 MB)",
  ],
  build_unreadable: [
    "{name} could not be read",
    "无法读取 {name}",
    "無法讀取 {name}",
    "No se pudo leer {name}",
    "Não foi possível ler {name}",
  ],
  build_failed: ["The AI failed", "AI 出错了", "AI 出錯了", "La IA falló", "A IA falhou"],
  build_stopped: [
    "You stopped the build.",
    "你停止了构建。",
    "你停止了建置。",
    "Detuviste la compilación.",
    "Você parou a construção.",
  ],
  build_done: ["Done: the app is open.", "完成：应用已打开。", "完成：應用程式已開啟。", "Listo: la app está abierta.", "Pronto: o app está aberto."],
  build_send: ["Send", "发送", "送出", "Enviar", "Enviar"],
  build_compacted: [
    "This conversation had grown long, so the AI continues in a new session with a short recap.",
    "对话太长了，AI 将带着简短回顾在新会话中继续。",
    "對話太長了，AI 將帶著簡短回顧在新工作階段中繼續。",
    "La conversación era muy larga: la IA sigue en una sesión nueva con un breve resumen.",
    "A conversa ficou longa: a IA continua numa nova sessão com um breve resumo.",
  ],
  build_chat_unsaved: [
    "The chat could not be saved",
    "无法保存对话",
    "無法儲存對話",
    "No se pudo guardar el chat",
    "Não foi possível salvar o chat",
  ],
  build_nothing_to_stop: [
    "There is no build to stop.",
    "没有可停止的构建。",
    "沒有可停止的建置。",
    "No hay ninguna compilación que detener.",
    "Não há construção para parar.",
  ],
  history_button: ["History", "历史", "歷史", "Historial", "Histórico"],
  history_new: ["New chat", "新对话", "新對話", "Chat nuevo", "Novo chat"],
  history_search: ["Search earlier chats", "搜索以前的对话", "搜尋先前的對話", "Buscar chats anteriores", "Buscar chats anteriores"],
  history_none: ["No earlier chats yet.", "还没有以前的对话。", "還沒有先前的對話。", "Aún no hay chats anteriores.", "Ainda não há chats anteriores."],
  history_none_found: ["No chat matches.", "没有匹配的对话。", "沒有符合的對話。", "Ningún chat coincide.", "Nenhum chat corresponde."],
  history_untitled: ["A chat", "一段对话", "一段對話", "Un chat", "Um chat"],
  history_meta: ["{when} · {n} entries", "{when} · {n} 条", "{when} · {n} 則", "{when} · {n} entradas", "{when} · {n} entradas"],
  history_rename: ["Rename", "重命名", "重新命名", "Renombrar", "Renomear"],
  history_remove: ["Remove", "删除", "移除", "Quitar", "Remover"],
  history_removed: ["{name} removed", "已删除 {name}", "已移除 {name}", "{name} quitado", "{name} removido"],
  history_bring_back: ["Bring back", "恢复", "復原", "Recuperar", "Recuperar"],
  history_viewing: ["An earlier chat: {name}", "以前的对话：{name}", "先前的對話：{name}", "Un chat anterior: {name}", "Um chat anterior: {name}"],
  history_back: ["Back to the current chat", "回到当前对话", "回到目前的對話", "Volver al chat actual", "Voltar ao chat atual"],
  agents_title: ["Coding agents", "编程智能体", "程式設計代理程式", "Agentes de programación", "Agentes de programação"],
  agents_failed: [
    "Could not load the agents: {error}",
    "无法加载智能体：{error}",
    "無法載入代理程式：{error}",
    "No se pudieron cargar los agentes: {error}",
    "Não foi possível carregar os agentes: {error}",
  ],
  agent_missing: ["Not installed", "未安装", "未安裝", "No instalado", "Não instalado"],
  agent_found: ["Installed", "已安装", "已安裝", "Instalado", "Instalado"],
  agent_signed_in: ["Signed in", "已登录", "已登入", "Con sesión iniciada", "Conectado"],
  agent_signed_out: ["Not signed in", "未登录", "未登入", "Sin sesión iniciada", "Não conectado"],
  agent_sign_in: ["Sign in", "登录", "登入", "Iniciar sesión", "Entrar"],
  agent_install: ["Install", "安装", "安裝", "Instalar", "Instalar"],
  agent_cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
  agent_signing_in: ["Signing in to {name}", "正在登录 {name}", "正在登入 {name}", "Iniciando sesión en {name}", "Entrando em {name}"],
  agent_open_page: ["Open the sign-in page:", "打开登录页面：", "開啟登入頁面：", "Abre la página de inicio de sesión:", "Abra a página de entrada:"],
  agent_code_ph: [
    "Paste the code the page shows",
    "粘贴页面显示的代码",
    "貼上頁面顯示的代碼",
    "Pega el código que muestra la página",
    "Cole o código que a página mostra",
  ],
  agent_send_code: ["Send code", "发送代码", "傳送代碼", "Enviar código", "Enviar código"],
  agent_code_sent: ["Code sent", "代码已发送", "代碼已傳送", "Código enviado", "Código enviado"],
  agent_signin_done: ["{name} is signed in", "{name} 已登录", "{name} 已登入", "{name} tiene la sesión iniciada", "{name} está conectado"],
  agent_signin_failed: ["The sign-in did not finish", "登录未完成", "登入未完成", "El inicio de sesión no terminó", "A entrada não terminou"],
  agent_installing: ["Installing {name}", "正在安装 {name}", "正在安裝 {name}", "Instalando {name}", "Instalando {name}"],
  agent_install_done: [
    "{name} is installed at {path}",
    "{name} 已安装在 {path}",
    "{name} 已安裝在 {path}",
    "{name} está instalado en {path}",
    "{name} está instalado em {path}",
  ],
  agent_install_failed: ["The install failed", "安装失败", "安裝失敗", "La instalación falló", "A instalação falhou"],
  own_title: ["Your own API key", "你自己的 API 密钥", "你自己的 API 金鑰", "Tu propia clave de API", "Sua própria chave de API"],
  own_intro: [
    "Let this computer's AI run on your own key with a model service.",
    "让这台电脑的 AI 使用你自己在模型服务上的密钥。",
    "讓這台電腦的 AI 使用你自己在模型服務上的金鑰。",
    "Haz que la IA de este equipo use tu propia clave de un servicio de modelos.",
    "Faça a IA deste computador usar sua própria chave de um serviço de modelos.",
  ],
  own_service: ["Service", "服务", "服務", "Servicio", "Serviço"],
  own_main: ["Services", "服务", "服務", "Servicios", "Serviços"],
  own_more: ["More services", "更多服务", "更多服務", "Más servicios", "Mais serviços"],
  own_get_key: ["Get a key", "获取密钥", "取得金鑰", "Conseguir una clave", "Obter uma chave"],
  own_key: ["API key", "API 密钥", "API 金鑰", "Clave de API", "Chave de API"],
  own_key_ph: ["Paste your key", "粘贴你的密钥", "貼上你的金鑰", "Pega tu clave", "Cole sua chave"],
  own_key_saved: [
    "Saved key ending in {tail}",
    "已保存的密钥，结尾为 {tail}",
    "已儲存的金鑰，結尾為 {tail}",
    "Clave guardada que termina en {tail}",
    "Chave salva terminada em {tail}",
  ],
  own_key_kept: ["A key is saved", "已保存密钥", "已儲存金鑰", "Hay una clave guardada", "Há uma chave salva"],
  own_model: ["Model", "模型", "模型", "Modelo", "Modelo"],
  own_model_ph: ["The model's name", "模型名称", "模型名稱", "El nombre del modelo", "O nome do modelo"],
  own_base: ["Address", "地址", "網址", "Dirección", "Endereço"],
  own_save: ["Save", "保存", "儲存", "Guardar", "Salvar"],
  own_remove: ["Remove key", "删除密钥", "移除金鑰", "Quitar la clave", "Remover a chave"],
  own_saved: ["Saved", "已保存", "已儲存", "Guardado", "Salvo"],
  own_removed: ["Key removed", "密钥已删除", "金鑰已移除", "Clave quitada", "Chave removida"],
  own_active: ["In use: {name}", "使用中：{name}", "使用中：{name}", "En uso: {name}", "Em uso: {name}"],
  own_inactive: [
    "No own key in use: builds and prompts go to the agent.",
    "未使用自己的密钥：构建和提问交给智能体。",
    "未使用自己的金鑰：建置和提問交給代理程式。",
    "Ninguna clave propia en uso: las compilaciones y preguntas van al agente.",
    "Nenhuma chave própria em uso: construções e perguntas vão para o agente.",
  ],
  own_failed: [
    "Could not load the AI settings: {error}",
    "无法加载 AI 设置：{error}",
    "無法載入 AI 設定：{error}",
    "No se pudieron cargar los ajustes de IA: {error}",
    "Não foi possível carregar as configurações de IA: {error}",
  ],
  docs_h: ["Documents", "文档", "文件", "Documentos", "Documentos"],
  docs_refresh: ["Look again", "重新查看", "重新查看", "Buscar de nuevo", "Procurar de novo"],
  docs_find: ["Find a document", "查找文档", "尋找文件", "Buscar un documento", "Encontrar um documento"],
  docs_all: ["All", "全部", "全部", "Todos", "Todos"],
  docs_discuss: ["Discussions", "讨论", "討論", "Conversaciones", "Conversas"],
  docs_data: ["App files", "应用文件", "應用程式檔案", "Archivos de apps", "Arquivos de apps"],
  docs_run: ["Runs", "运行", "執行", "Ejecuciones", "Execuções"],
  docs_open_app: ["Open the app", "打开应用", "開啟應用程式", "Abrir la app", "Abrir o app"],
  docs_copy: ["Copy text", "复制文本", "複製文字", "Copiar texto", "Copiar texto"],
  docs_save: ["Download", "下载", "下載", "Descargar", "Baixar"],
  docs_show: ["Show in folder", "在文件夹中显示", "在資料夾中顯示", "Mostrar en la carpeta", "Mostrar na pasta"],
  docs_del: ["Delete", "删除", "刪除", "Eliminar", "Excluir"],
  docs_pick: [
    "Pick a document on the left.",
    "在左侧选择一个文档。",
    "在左側選擇一份文件。",
    "Elige un documento a la izquierda.",
    "Escolha um documento à esquerda.",
  ],
  docs_none: [
    "No documents yet. When a discussion writes one, an app saves a report or a run leaves a file, it shows here.",
    "还没有文档。讨论写下的文档、应用保存的报告或运行留下的文件都会显示在这里。",
    "還沒有文件。討論寫下的文件、應用程式儲存的報告或執行留下的檔案都會顯示在這裡。",
    "Aún no hay documentos. Cuando una conversación escriba uno, una app guarde un informe o una ejecución deje un archivo, aparecerá aquí.",
    "Ainda não há documentos. Quando uma conversa escrever um, um app salvar um relatório ou uma execução deixar um arquivo, ele aparece aqui.",
  ],
  docs_nomatch: ["Nothing matches.", "没有匹配的内容。", "沒有符合的內容。", "Nada coincide.", "Nada corresponde."],
  docs_none_space: [
    "No documents in this space yet. When one of its discussions writes one, or one of its apps saves a report, it shows here.",
    "这个空间还没有文档。它的讨论写下的文档或它的应用保存的报告会显示在这里。",
    "這個空間還沒有文件。它的討論寫下的文件或它的應用程式儲存的報告會顯示在這裡。",
    "Aún no hay documentos en este espacio. Cuando una de sus conversaciones escriba uno, o una de sus apps guarde un informe, aparecerá aquí.",
    "Ainda não há documentos neste espaço. Quando uma das suas conversas escrever um, ou um dos seus apps salvar um relatório, ele aparece aqui.",
  ],
  docs_scope_all: ["All documents", "全部文档", "所有文件", "Todos los documentos", "Todos os documentos"],
  docs_scope_space: ["Only this space", "仅此空间", "僅此空間", "Solo este espacio", "Só este espaço"],
  docs_tree_research: ["Research", "研究", "研究", "Investigación", "Pesquisa"],
  docs_tree_spaces: ["Spaces", "空间", "空間", "Espacios", "Espaços"],
  docs_tree_other: ["Apps in no space", "不在任何空间的应用", "不在任何空間的應用程式", "Apps sin espacio", "Apps sem espaço"],
  docs_src_discuss: ["Discussion: {title}", "讨论：{title}", "討論：{title}", "Conversación: {title}", "Conversa: {title}"],
  docs_src_space: ["Kept in this space", "保存在这个空间", "保存在這個空間", "Guardado en este espacio", "Guardado neste espaço"],
  docs_src_data: ["Saved by the app", "由应用保存", "由應用程式儲存", "Guardado por la app", "Salvo pelo app"],
  docs_src_run: ["Run: {title}", "运行：{title}", "執行：{title}", "Ejecución: {title}", "Execução: {title}"],
  docs_del_q: [
    "Delete {name}? It can't be brought back.",
    "删除 {name}？删除后无法恢复。",
    "刪除 {name}？刪除後無法復原。",
    "¿Eliminar {name}? No se podrá recuperar.",
    "Excluir {name}? Não será possível recuperá-lo.",
  ],
  docs_copied: ["Copied.", "已复制。", "已複製。", "Copiado.", "Copiado."],
  docs_cut: [
    "Only the first 4 MB is shown.",
    "只显示前 4 MB。",
    "只顯示前 4 MB。",
    "Solo se muestran los primeros 4 MB.",
    "Só os primeiros 4 MB são mostrados.",
  ],
  docs_shown: [
    "Its folder is open on this computer.",
    "已在这台电脑上打开它的文件夹。",
    "已在這台電腦上開啟它的資料夾。",
    "Su carpeta está abierta en este equipo.",
    "A pasta dele está aberta neste computador.",
  ],
  docs_err: ["Can't show it: {err}", "无法显示：{err}", "無法顯示：{err}", "No se puede mostrar: {err}", "Não é possível mostrar: {err}"],
  ask_yes: ["Yes", "是", "是", "Sí", "Sim"],
  ask_no: ["No", "否", "否", "No", "Não"],
};

// One of LANGS for a language tag ("zh-TW", "pt-BR", "zh-Hant"), or null for
// a language the desk does not have.
export function normalizeLang(tag) {
  if (typeof tag !== "string") return null;
  const t = tag.trim().toLowerCase().replace(/_/g, "-");
  if (t === "") return null;
  if (t === "zh" || t.startsWith("zh-")) {
    return /(^|-)(tw|hk|mo|hant)(-|$)/.test(t) ? "zh-hant" : "zh";
  }
  for (const lang of ["en", "es", "pt"]) {
    if (t === lang || t.startsWith(lang + "-")) return lang;
  }
  return null;
}

// The page's language: the "lang" query parameter, else the remembered one,
// else the browser's first language, else English. `remember` is the value
// to keep under "desk:lang" (only when the query named a language).
export function chooseLang({ query, stored, browser }) {
  const fromQuery = normalizeLang(query);
  if (fromQuery) return { lang: fromQuery, remember: fromQuery };
  const fromStore = normalizeLang(stored);
  if (fromStore) return { lang: fromStore, remember: null };
  return { lang: normalizeLang(browser) || "en", remember: null };
}

let current = "en";

export function setLang(lang) {
  current = LANGS.includes(lang) ? lang : "en";
}

export function lang() {
  return current;
}

// The text of a key in the current language (English when a translation is
// missing, the key itself when the key is unknown), placeholders filled.
export function t(key, vars = {}, language = current) {
  const row = TEXTS[key];
  const i = Math.max(0, LANGS.indexOf(language));
  let text = row ? row[i] || row[0] : key;
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

// The attribute each data-i* marker fills.
const MARKERS = [
  ["data-i", (el, text) => (el.textContent = text)],
  ["data-i-html", (el, text) => (el.innerHTML = text)],
  ["data-i-ph", (el, text) => el.setAttribute("placeholder", text)],
  ["data-i-title", (el, text) => el.setAttribute("title", text)],
  ["data-i-aria", (el, text) => el.setAttribute("aria-label", text)],
];

// Fills every marked element under root (root included) with its text.
export function applyTexts(root) {
  for (const [attr, fill] of MARKERS) {
    const marked = [...root.querySelectorAll("[" + attr + "]")];
    if (root.hasAttribute && root.hasAttribute(attr)) marked.unshift(root);
    for (const el of marked) fill(el, t(el.getAttribute(attr)));
  }
}

// The html lang attribute for a desk language.
export function htmlLang(language) {
  return language === "zh-hant" ? "zh-Hant" : language === "zh" ? "zh-Hans" : language;
}
