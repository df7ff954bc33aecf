// The desk's texts in its five languages, the choice of language, and the
// filling of elements that name their texts in data-i attributes.

import { SPACE_TEXTS } from "./space_texts.js";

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
  onapp_mean: ["I mean: {label}", "我是指：{label}", "我是指：{label}", "Me refiero a: {label}", "Quero dizer: {label}"],
  onapp_build_ask: [
    "Build this, as drawn ({n} screens):",
    "按画好的样子构建（{n} 个页面）：",
    "照畫好的樣子建置（{n} 個畫面）：",
    "Constrúyelo así, como está dibujado ({n} pantallas):",
    "Construa assim, como está desenhado ({n} telas):",
  ],
  onapp_kind_heading: ["heading", "标题", "標題", "título", "título"],
  onapp_kind_text: ["text", "文字", "文字", "texto", "texto"],
  onapp_kind_list: ["list", "列表", "清單", "lista", "lista"],
  onapp_kind_field: ["field", "输入框", "輸入欄", "campo", "campo"],
  onapp_kind_button: ["button", "按钮", "按鈕", "botón", "botão"],
  onapp_kind_picture: ["picture", "图片", "圖片", "imagen", "imagem"],
  onapp_kind_number: ["number", "数字", "數字", "número", "número"],
  onapp_fix_ask: [
    "The walkthrough \"{title}\" stopped working after the last change: step {n} ({say}) failed: {error}. Fix the app so it works again, then run walkthrough \"{title}\" again.",
    "演示“{title}”在上次修改后不再正常：第 {n} 步（{say}）失败：{error}。请修复应用使其恢复正常，然后再次运行 walkthrough “{title}”。",
    "演示「{title}」在上次修改後不再正常：第 {n} 步（{say}）失敗：{error}。請修復應用程式使其恢復正常，然後再次執行 walkthrough「{title}」。",
    "El recorrido \"{title}\" dejó de funcionar tras el último cambio: el paso {n} ({say}) falló: {error}. Arregla la app para que vuelva a funcionar y luego ejecuta walkthrough \"{title}\" otra vez.",
    "O passo a passo \"{title}\" parou de funcionar depois da última mudança: o passo {n} ({say}) falhou: {error}. Conserte o app para que funcione de novo e depois rode walkthrough \"{title}\" outra vez.",
  ],
  onapp_broke: [
    "After the last change, Tessary did it again and it stopped at step {n} ({say}): {error}",
    "上次修改后，Tessary 又做了一遍，在第 {n} 步（{say}）停下：{error}",
    "上次修改後，Tessary 又做了一遍，在第 {n} 步（{say}）停下：{error}",
    "Tras el último cambio, Tessary lo volvió a hacer y se detuvo en el paso {n} ({say}): {error}",
    "Depois da última mudança, o Tessary fez de novo e parou no passo {n} ({say}): {error}",
  ],
  onapp_fix: ["Fix it", "修复", "修復", "Arreglarlo", "Consertar"],
  onapp_open_first: [
    "Open the app beside the chat first.",
    "请先在聊天旁打开这个应用。",
    "請先在聊天旁開啟這個應用程式。",
    "Abre primero la app junto al chat.",
    "Abra primeiro o app ao lado do chat.",
  ],
  onapp_none_found: [
    "None of them is on the screen the app shows now.",
    "应用当前画面上没有这些元素。",
    "應用程式目前畫面上沒有這些元素。",
    "Ninguno está en la pantalla que muestra la app ahora.",
    "Nenhum deles está na tela que o app mostra agora.",
  ],
  onapp_not_shown: [
    "Not on the screen the app shows now",
    "不在应用当前的画面上",
    "不在應用程式目前的畫面上",
    "No está en la pantalla que muestra la app ahora",
    "Não está na tela que o app mostra agora",
  ],
  onapp_show: ["Show", "显示", "顯示", "Mostrar", "Mostrar"],
  onapp_ask_again: ["Show on the app", "在应用上显示", "在應用程式上顯示", "Mostrar en la app", "Mostrar no app"],
  onapp_about: ["Say more", "补充说明", "補充說明", "Decir más", "Dizer mais"],
  onapp_about_ask: ["About \"{note}\": ", "关于“{note}”：", "關於「{note}」：", "Sobre \"{note}\": ", "Sobre \"{note}\": "],
  onapp_set: ["Save", "保存", "儲存", "Guardar", "Salvar"],
  onapp_setting_gone: [
    "That setting is no longer in the app's code.",
    "应用代码中已没有这个设置。",
    "應用程式的程式碼中已沒有這個設定。",
    "Ese ajuste ya no está en el código de la app.",
    "Essa configuração não está mais no código do app.",
  ],
  onapp_setting_bad: [
    "That value does not fit this setting.",
    "这个值不适合这个设置。",
    "這個值不適合這個設定。",
    "Ese valor no sirve para este ajuste.",
    "Esse valor não serve para esta configuração.",
  ],
  onapp_save_failed: ["The change was not saved.", "修改未保存。", "修改未儲存。", "El cambio no se guardó.", "A mudança não foi salva."],
  onapp_changed: [
    "Changed by hand: {note} → {v}",
    "手动修改：{note} → {v}",
    "手動修改：{note} → {v}",
    "Cambiado a mano: {note} → {v}",
    "Mudado à mão: {note} → {v}",
  ],
  onapp_nowhere: ["nowhere", "不跳转", "不跳轉", "ninguna", "nenhuma"],
  onapp_remove_screen: ["Remove screen", "删除页面", "移除畫面", "Quitar pantalla", "Remover tela"],
  onapp_add_screen: ["Add a screen", "添加页面", "新增畫面", "Añadir una pantalla", "Adicionar uma tela"],
  onapp_new_screen: ["Screen {n}", "页面 {n}", "畫面 {n}", "Pantalla {n}", "Tela {n}"],
  onapp_build_this: ["Build this", "构建这个", "建置這個", "Construir esto", "Construir isto"],
  onapp_look_refused: [
    "that look can't be shown: ",
    "无法显示这个外观：",
    "無法顯示這個外觀：",
    "ese aspecto no se puede mostrar: ",
    "esse visual não pode ser mostrado: ",
  ],
  onapp_no_picture: [
    "No picture of this look.",
    "无法生成这个外观的图片。",
    "無法產生這個外觀的圖片。",
    "No hay imagen de este aspecto.",
    "Sem imagem deste visual.",
  ],
  onapp_use: ["Use this", "使用这个", "使用這個", "Usar este", "Usar este"],
  onapp_not_own: [
    "This app was not made on this computer, so its look is not changed here.",
    "这个应用不是在这台电脑上制作的，所以不在这里更改它的外观。",
    "這個應用程式不是在這台電腦上製作的，所以不在這裡變更它的外觀。",
    "Esta app no se hizo en este equipo, así que su aspecto no se cambia aquí.",
    "Este app não foi feito neste computador, então o visual dele não é mudado aqui.",
  ],
  onapp_no_page: [
    "The app has no stylesheet and no page to put the look in.",
    "应用没有可以放入外观的样式表或页面。",
    "應用程式沒有可以放入外觀的樣式表或頁面。",
    "La app no tiene hoja de estilos ni página donde poner el aspecto.",
    "O app não tem folha de estilos nem página para pôr o visual.",
  ],
  onapp_too_big: [
    "That file is too large to change here.",
    "这个文件太大，无法在这里修改。",
    "這個檔案太大，無法在這裡修改。",
    "Ese archivo es demasiado grande para cambiarlo aquí.",
    "Esse arquivo é grande demais para mudar aqui.",
  ],
  onapp_look_used: ["Look used: {label}", "已使用外观：{label}", "已使用外觀：{label}", "Aspecto usado: {label}", "Visual usado: {label}"],
  onapp_walk_head: ["How it works: {title}", "操作演示：{title}", "操作示範：{title}", "Cómo funciona: {title}", "Como funciona: {title}"],
  onapp_walk_gone: [
    "This walkthrough is no longer kept.",
    "这个演示已不再保存。",
    "這個示範已不再保存。",
    "Este recorrido ya no se guarda.",
    "Este passo a passo não é mais guardado.",
  ],
  onapp_walk_ok: ["all {n} steps worked", "全部 {n} 步都成功了", "全部 {n} 步都成功了", "los {n} pasos funcionaron", "todos os {n} passos funcionaram"],
  onapp_walk_stopped: ["stopped at step {n}", "在第 {n} 步停下", "在第 {n} 步停下", "se detuvo en el paso {n}", "parou no passo {n}"],
  onapp_walk_opening: [
    "the app reported a problem as it opened: {error}",
    "应用打开时报告了问题：{error}",
    "應用程式開啟時回報了問題：{error}",
    "la app informó de un problema al abrirse: {error}",
    "o app relatou um problema ao abrir: {error}",
  ],
  onapp_walk_opened: ["As it opened", "刚打开时", "剛開啟時", "Al abrirse", "Ao abrir"],
  onapp_walk_drop: ["Drop it", "删除", "刪除", "Descartarlo", "Descartar"],
  onapp_show_problem: ["Show the problem", "演示问题", "示範問題", "Mostrar el problema", "Mostrar o problema"],
  onapp_recording: [
    "Do on the app what goes wrong, then press Stop.",
    "请在应用上操作出问题的步骤，然后按“停止”。",
    "請在應用程式上操作出問題的步驟，然後按「停止」。",
    "Haz en la app lo que sale mal y luego pulsa Detener.",
    "Faça no app o que dá errado e depois aperte Parar.",
  ],
  onapp_record_stop: ["Stop", "停止", "停止", "Detener", "Parar"],
  onapp_replay_failed: [
    "Tessary could not do it again.",
    "Tessary 无法重做这些步骤。",
    "Tessary 無法重做這些步驟。",
    "Tessary no pudo volver a hacerlo.",
    "O Tessary não conseguiu fazer de novo.",
  ],
  onapp_problem_pick: [
    "Tap the picture where it went wrong.",
    "点一下出错的那张图片。",
    "點一下出錯的那張圖片。",
    "Toca la imagen donde salió mal.",
    "Toque na imagem onde deu errado.",
  ],
  onapp_problem_should_ph: [
    "What should happen instead? (optional)",
    "应该发生什么？（可选）",
    "應該發生什麼？（選填）",
    "¿Qué debería pasar? (opcional)",
    "O que deveria acontecer? (opcional)",
  ],
  onapp_problem_use: ["Put it in the ask", "放进提问", "放進提問", "Ponerlo en la petición", "Pôr no pedido"],
  onapp_cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
  onapp_problem_head: [
    "Something goes wrong in the app. What I did:",
    "应用里出了问题。我做了这些：",
    "應用程式裡出了問題。我做了這些：",
    "Algo sale mal en la app. Lo que hice:",
    "Algo dá errado no app. O que eu fiz:",
  ],
  onapp_problem_at: [
    "It goes wrong after step {n} ({say}).",
    "在第 {n} 步（{say}）之后出错。",
    "在第 {n} 步（{say}）之後出錯。",
    "Sale mal después del paso {n} ({say}).",
    "Dá errado depois do passo {n} ({say}).",
  ],
  onapp_problem_open: [
    "It is wrong as soon as the app opens.",
    "应用一打开就不对。",
    "應用程式一開啟就不對。",
    "Está mal en cuanto se abre la app.",
    "Está errado assim que o app abre.",
  ],
  onapp_problem_opening: [
    "As it opened, the app reported: {error}",
    "打开时应用报告：{error}",
    "開啟時應用程式回報：{error}",
    "Al abrirse, la app informó: {error}",
    "Ao abrir, o app relatou: {error}",
  ],
  onapp_problem_failed: [
    "When Tessary did it again, step {n} failed: {error}",
    "Tessary 重做时，第 {n} 步失败：{error}",
    "Tessary 重做時，第 {n} 步失敗：{error}",
    "Cuando Tessary lo repitió, falló el paso {n}: {error}",
    "Quando o Tessary refez, o passo {n} falhou: {error}",
  ],
  onapp_problem_errors: [
    "The page reported: {errors}",
    "页面报告：{errors}",
    "頁面回報：{errors}",
    "La página informó: {errors}",
    "A página relatou: {errors}",
  ],
  onapp_problem_steps: [
    "The steps, for a walkthrough:",
    "这些步骤（用于 walkthrough）：",
    "這些步驟（用於 walkthrough）：",
    "Los pasos, para un walkthrough:",
    "Os passos, para um walkthrough:",
  ],
  onapp_problem_should: [
    "What should happen: {should}",
    "应该发生的是：{should}",
    "應該發生的是：{should}",
    "Lo que debería pasar: {should}",
    "O que deveria acontecer: {should}",
  ],
  onapp_rec_click: ["Tap {what}", "点击 {what}", "點擊 {what}", "Tocar {what}", "Tocar em {what}"],
  onapp_rec_type: ["Type {value} into {what}", "在 {what} 中输入 {value}", "在 {what} 中輸入 {value}", "Escribir {value} en {what}", "Digitar {value} em {what}"],
  onapp_rec_select: ["Choose {what}", "选择 {what}", "選擇 {what}", "Elegir {what}", "Escolher {what}"],
  onapp_rec_key: ["Press {what}", "按 {what}", "按 {what}", "Pulsar {what}", "Apertar {what}"],
  ask_yes: ["Yes", "是", "是", "Sí", "Sim"],
  ask_no: ["No", "否", "否", "No", "Não"],
  plan_banner: [
    "Tessary wants to do something on this computer: {title}",
    "Tessary 想在这台电脑上做一件事：{title}",
    "Tessary 想在這台電腦上做一件事：{title}",
    "Tessary quiere hacer algo en este equipo: {title}",
    "O Tessary quer fazer algo neste computador: {title}",
  ],
  plan_review: ["Review", "查看", "檢視", "Revisar", "Revisar"],
  ...SPACE_TEXTS,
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
